#pragma once

class QObject;

namespace app {

// The toolkit's own words in the interface's language, as the file dialogs show them: Russian
// dates by default, Qt's Russian catalogues, and the few words of Qt Quick's file dialog that
// those catalogues lack. The translators go with `owner`.
void installToolkitTexts(QObject *owner);

} // namespace app
