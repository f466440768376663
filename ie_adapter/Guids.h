// The fixed identities of the Internet Explorer adapter. The same values appear in the type
// library source (QXPluginForIE.idl) and the registry script (QXBHO.rgs).
#ifndef QX_IE_ADAPTER_GUIDS_H
#define QX_IE_ADAPTER_GUIDS_H

#include "com/Com.h"

// QXPluginForIELib {5B0E7A31-6C2D-4F8E-9A41-3D7C2E19B6A0}
constexpr GUID LIBID_QXPluginForIELib = {0x5B0E7A31, 0x6C2D, 0x4F8E, {0x9A, 0x41, 0x3D, 0x7C, 0x2E, 0x19, 0xB6, 0xA0}};
// QXBHO {9E3C1D72-48A5-4B6F-8C0D-1F2A7B5E9C34}
constexpr CLSID CLSID_QXBHO = {0x9E3C1D72, 0x48A5, 0x4B6F, {0x8C, 0x0D, 0x1F, 0x2A, 0x7B, 0x5E, 0x9C, 0x34}};
// IQXBHO {C47A2E18-3B9D-4E61-A7F0-6D8B1C3E5A92}
constexpr IID IID_IQXBHO = {0xC47A2E18, 0x3B9D, 0x4E61, {0xA7, 0xF0, 0x6D, 0x8B, 0x1C, 0x3E, 0x5A, 0x92}};
// The AppID {2D8F6B40-7E1C-4A93-B5D2-8C4E0F1A7B63}
constexpr GUID APPID_QXPluginForIE = {0x2D8F6B40, 0x7E1C, 0x4A93, {0xB5, 0xD2, 0x8C, 0x4E, 0x0F, 0x1A, 0x7B, 0x63}};

constexpr WORD kTypeLibMajor = 1;
constexpr WORD kTypeLibMinor = 0;

#endif
