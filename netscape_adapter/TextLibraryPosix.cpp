// ICU is among the plugin's ordinary dependencies here, bound by the dynamic loader with the
// plugin itself.
#include "TextLibrary.h"

namespace qxnetscape {

void BindTextLibrary() {}

}  // namespace qxnetscape
