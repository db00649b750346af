#pragma once

namespace PasswordFieldAccessible {

// Qt 6.4 gives a password field no accessible name at all, not even a name set on purpose, yet
// hands out what was typed in it as its value and text. Our obscured text fields get their
// accessibleName back, and the bullets they show as their text. Installed once per process;
// later calls do nothing.
void install();

} // namespace PasswordFieldAccessible
