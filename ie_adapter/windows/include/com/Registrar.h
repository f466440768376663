// The two ways a registry script runs. On Windows the scripts run through the platform's
// registrar (ModuleWin32.cpp).
#ifndef QX_IE_WINDOWS_REGISTRAR_H
#define QX_IE_WINDOWS_REGISTRAR_H

enum class RegistrarMode { Register, Unregister };

#endif
