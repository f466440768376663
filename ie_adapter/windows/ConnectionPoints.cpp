/*
 * Makes and breaks an event connection; each call looks the connection point up afresh, so the
 * caller keeps the source, the iid and the cookie between the two.
 */
#include "com/ComPtr.h"
#include "com/ServerModule.h"

namespace {

HRESULT ConnectionPointOf(IUnknown* source, REFIID iid, HRESULT noPoint,
                          ComPtr<IConnectionPoint>* point) {
    ComPtr<IConnectionPointContainer> container;
    // E_NOINTERFACE from a source without a container becomes noPoint here, while
    // FindConnectionPoint's own failures pass through unchanged.
    if (FAILED(source->QueryInterface(IID_IConnectionPointContainer, container.OutVoid())) ||
        !container) {
        return noPoint;
    }
    HRESULT hr = container->FindConnectionPoint(iid, point->Out());
    // Success with a null point would otherwise send the callers into Advise or Unadvise through
    // null.
    if (SUCCEEDED(hr) && !*point) return noPoint;
    return hr;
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
