// The helper object's event connection: a sink advised to a source's connection point, the way
// a COM client finds it (IConnectionPointContainer, then FindConnectionPoint). One copy for both
// builds: over the platform's COM on Windows, over the stand-in elsewhere.
#ifndef QX_IE_CONNECTION_POINTS_H
#define QX_IE_CONNECTION_POINTS_H

#include "com/Com.h"

// Connects sink to source's connection point for iid and returns the cookie; DisconnectSink
// breaks that connection again. A failure of the source's own calls is returned as it came
// (E_NOINTERFACE from a source that has no container), so the caller sees the real reason.
// Called on the object's apartment thread.
HRESULT ConnectSink(IUnknown* source, IUnknown* sink, REFIID iid, DWORD* cookie);
HRESULT DisconnectSink(IUnknown* source, REFIID iid, DWORD cookie);

#endif
