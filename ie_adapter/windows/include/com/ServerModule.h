// The helper object's event connection over the platform's connection points.
#ifndef QX_IE_WINDOWS_SERVER_MODULE_H
#define QX_IE_WINDOWS_SERVER_MODULE_H

#include "com/Com.h"

// Connects sink to source's connection point for iid (found through IConnectionPointContainer)
// and returns the cookie; DisconnectSink breaks that connection again. Called on the object's
// apartment thread.
HRESULT ConnectSink(IUnknown* source, IUnknown* sink, REFIID iid, DWORD* cookie);
HRESULT DisconnectSink(IUnknown* source, REFIID iid, DWORD cookie);

#endif
