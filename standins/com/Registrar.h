// The registrar: runs registry scripts written in the COM tooling's script language against the
// registry. A script names root keys (HKCR, HKLM) with nested keys in braces; a key may carry a
// default value ("Key = s 'text'"), named values ("val Name = s 'text'" or "= d 'number'") and
// one mark: NoRemove (unregistration never deletes the key), ForceRemove (registration deletes
// the key with everything below it before recreating it; unregistration deletes it whole) or
// Delete (registration deletes the key). Unmarked keys are created by registration and deleted,
// with everything below them, by unregistration. Names and strings are bare words or quoted
// with apostrophes, an apostrophe inside doubled. %NAME% is replaced by the value given for
// NAME before parsing, %% by a single %.
#ifndef QX_STANDINS_COM_REGISTRAR_H
#define QX_STANDINS_COM_REGISTRAR_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/Com.h"

namespace qxreg {
class Store;
}

enum class RegistrarMode { Register, Unregister };

typedef std::vector<std::pair<std::string, std::string>> RegistrarReplacements;

// Parses the whole script first, so a malformed script changes nothing (DISP_E_EXCEPTION), then
// applies it to the store without committing.
HRESULT RunRegistrarScript(std::string_view script, RegistrarMode mode,
                           const RegistrarReplacements& replacements, qxreg::Store& store);

// One registration step: opens the registry for writing, runs the script and commits. Registry
// failures come back as HRESULT_FROM_WIN32 of ERROR_ACCESS_DENIED, ERROR_REGISTRY_CORRUPT (the
// file is not in the .reg format) or ERROR_WRITE_FAULT; the file is then left as it was.
HRESULT RunRegistrarScript(std::string_view script, RegistrarMode mode,
                           const RegistrarReplacements& replacements);

// The %MODULE% replacement for a module path: every apostrophe doubled. A path longer than 259
// characters gives HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) (0x8007007A); one holding a
// line break, which no registry value may hold, HRESULT_FROM_WIN32(ERROR_INVALID_NAME)
// (0x8007007B).
HRESULT MakeModuleReplacement(const std::string& modulePath, std::string* value);

#endif
