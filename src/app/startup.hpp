// Start-up and the orderly end of the program.
#pragma once

namespace app {

// Builds the context on its own thread, lets a running instance take this
// launch, starts the connection service, builds the application and runs
// its event loop. Returns only for the two early ends (a forwarded launch,
// a connection service that could not start), with status 0; otherwise the
// process ends from inside the event loop.
int run();

}  // namespace app
