#pragma once

namespace ParentConsole {

// A GUI program on Windows starts without a console. When it was started from one, its
// standard output and error that go nowhere are joined to that console, so the console lines
// show there; streams the starter redirected (a pipe, a file) stay as they are. Windows only.
void attach();

} // namespace ParentConsole
