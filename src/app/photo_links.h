#pragma once

// The photo runtime reaches the PIN session, the history key and the settings only through its
// own narrow holders; App fills them in here, so that no area links another.

namespace core::state {
class Container;
}

namespace app {

// Call before the photo holders are first read.
void installPhotoLinks(core::state::Container &container);

} // namespace app
