// What the three parts of the type-library stand-in share: TypeLibParser.cpp reads the
// library source, TypeLibObjects.cpp serves ITypeLib, ITypeInfo and Invoke over it, and
// TypeLibRegistration.cpp writes and reads its registration.
#ifndef QX_STANDINS_COM_TYPE_LIB_DETAIL_H
#define QX_STANDINS_COM_TYPE_LIB_DETAIL_H

#include <string>
#include <string_view>

#include "com/TypeLib.h"

namespace comstandin_detail {

// Interface definition names and registry key names compare without regard to ASCII case.
std::string Lower(std::string_view s);

// The description behind a library this stand-in loaded; nullptr for any other ITypeLib.
const TypeLibLibrary* DescriptionOf(ITypeLib* lib);

}  // namespace comstandin_detail

#endif
