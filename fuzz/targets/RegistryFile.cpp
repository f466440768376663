// Any byte string as the registry file. A file is either refused with a RegistryError naming
// it or read; what was read is written back in the same format, and reading that back gives the
// same registry again, so a rewrite by the registration never loses or changes a value.
#include <string>

#include "FuzzTarget.h"
#include "ScratchDirectory.h"
#include "registry/Registry.h"

QX_FUZZ_TARGET(registry_file) {
    const qxfuzz::ScratchDirectory& scratch = qxfuzz::ScratchDirectory::Instance();
    const std::string path = scratch.File("input.reg");
    qxfuzz::WriteWholeFile(path, data, size);
    std::string serialized;
    try {
        qxreg::Store store(qxreg::Store::Mode::Read, path);
        serialized = store.Serialize();
        // Every key and value the reader made is reachable through the query interface.
        for (qxreg::Root root : {qxreg::Root::ClassesRoot, qxreg::Root::LocalMachine}) {
            for (const std::string& name : store.ValueNames(root, ""))
                QX_FUZZ_CHECK(store.QueryValue(root, "", name).has_value(),
                              "A value that is listed cannot be queried.");
            for (const std::string& key : store.SubkeyNames(root, ""))
                QX_FUZZ_CHECK(store.KeyExists(root, key), "A subkey that is listed does not exist.");
        }
    } catch (const qxreg::RegistryError& error) {
        QX_FUZZ_CHECK(std::string(error.what()).find(path) != std::string::npos,
                      "A registry file was refused without naming it.");
        return;
    }
    const std::string rewritten = scratch.File("rewritten.reg");
    qxfuzz::WriteWholeFile(rewritten, serialized.data(), serialized.size());
    try {
        qxreg::Store again(qxreg::Store::Mode::Read, rewritten);
        QX_FUZZ_CHECK(again.Serialize() == serialized,
                      "A registry read back from its own rewrite differs from it.");
    } catch (const qxreg::RegistryError&) {
        QX_FUZZ_CHECK(false, "A registry that was read cannot read its own rewrite.");
    }
}
