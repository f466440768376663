/*
 * Connecting and disconnecting share one lookup, from the source through its container to the
 * connection point, and differ only in the final Advise or Unadvise. The point is looked up anew
 * each time, so a caller has to keep just the source and the cookie.
 */
#include "ConnectionPoints.h"

#include "com/ComPtr.h"

namespace {

// The source's connection point for iid; `missing` is what a container that finds none
// without saying why gives.
HRESULT ConnectionPointOf(IUnknown* source, REFIID iid, HRESULT missing,
                          ComPtr<IConnectionPoint>* point) {
    ComPtr<IConnectionPointContainer> container;
    HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, container.OutVoid());
    if (FAILED(hr)) return hr;
    if (!container) return E_NOINTERFACE;
    hr = container->FindConnectionPoint(iid, point->Out());
    if (FAILED(hr)) return hr;
    // A lookup that succeeds but yields no point becomes the caller's own error:
    // CONNECT_E_CANNOTCONNECT when connecting, CONNECT_E_NOCONNECTION when disconnecting.
    if (!*point) return missing;
    return S_OK;
}

}  // namespace

HRESULT ConnectSink(IUnknown* source, IUnknown* sink, REFIID iid, DWORD* cookie) {
    if (source == nullptr || sink == nullptr || cookie == nullptr) return E_INVALIDARG;
    ComPtr<IConnectionPoint> point;
    HRESULT hr = ConnectionPointOf(source, iid, CONNECT_E_CANNOTCONNECT, &point);
    if (FAILED(hr)) return hr;
    return point->Advise(sink, cookie);
}

HRESULT DisconnectSink(IUnknown* source, REFIID iid, DWORD cookie) {
    if (source == nullptr) return E_INVALIDARG;
    ComPtr<IConnectionPoint> point;
    HRESULT hr = ConnectionPointOf(source, iid, CONNECT_E_NOCONNECTION, &point);
    if (FAILED(hr)) return hr;
    return point->Unadvise(cookie);
}
