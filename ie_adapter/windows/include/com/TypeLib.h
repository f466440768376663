// On Windows, ITypeInfo::Invoke reaches an interface's methods through its vtable, slot by
// slot in the order of the registered type library, so no method is bound by name: the binding
// the Linux stand-in needs compiles to nothing here.
#ifndef QX_IE_WINDOWS_TYPELIB_H
#define QX_IE_WINDOWS_TYPELIB_H

#include <initializer_list>

#include "com/Com.h"

struct MethodBinding {};

#define COM_BIND_METHOD(Interface, Name) ((void)&Interface::Name, MethodBinding{})

inline void RegisterInterfaceBinding(REFIID, std::initializer_list<MethodBinding>) {}

#endif
