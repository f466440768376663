// Internet Explorer's browser, document and script-window interfaces and the navigation
// events' DISPIDs, from the platform's headers.
#ifndef QX_IE_WINDOWS_BROWSER_H
#define QX_IE_WINDOWS_BROWSER_H

#include "com/Com.h"

#include <dispex.h>
#include <exdisp.h>
#include <exdispid.h>
#include <mshtml.h>

#endif
