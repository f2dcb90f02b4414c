/*
 * Hands control to app::run; its return value becomes the process's exit status.
 */
#include "app/startup.hpp"

int main() { return app::run(); }
