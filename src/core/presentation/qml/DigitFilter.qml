pragma Singleton
import QtQml

// Digit fields keep the digits of every change, cut to their length: a code pasted with spaces
// or dashes keeps its digits, where a validator would refuse the paste whole.
QtObject {
    // Writes back to `input` its digits, at most `length` of them, and gives them. A field whose
    // text is bound to an owner's needs a Binding to keep that flow after such a write.
    function keep(input, length) {
        const kept = input.text.replace(/[^0-9]/g, "").slice(0, length)
        if (input.text !== kept)
            input.text = kept
        return kept
    }
}
