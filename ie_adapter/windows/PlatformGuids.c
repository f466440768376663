/* <dispex.h> declares IID_IDispatchEx, but mingw-w64's uuid library has no definition of it;
   defining the header's identifiers here gives the helper object and its drivers their values
   (each is a selectany constant, so a second definition elsewhere does no harm). */
#include <initguid.h>

#include <dispex.h>
