// How the application reacts to its windows and to the run loop: focus and
// destruction of its two windows, files opened from outside, requests to
// quit. Closing `main` is the one orderly way out.
#pragma once

#include <functional>
#include <memory>

#include "cases/case_instance.hpp"
#include "framework/application.hpp"

namespace app {

// What the end of `main` stops, in this order, before the audience window
// goes and the loop ends.
enum class StopStep { audience_chrome, dictation, control_deck, clip_export };

// Subsystems register their stop steps (UI thread, before the loop runs);
// one step per kind, a second replaces the first. A step that throws does
// not keep the others from running.
void register_stop_step(StopStep step, std::function<void()> stop);

void handle_window_event(framework::Application& app, framework::Window& window, framework::WindowEvent& event);

void handle_run_event(framework::Application& app, framework::RunEvent& event,
                      const case_instance::Host& host);

// Turns an outside request to end (SIGTERM, SIGINT) into closing `main`.
void install_termination_signals(framework::Application& app);

// The single-instance layer's view of the windows, safe from any thread.
case_instance::Host instance_host(framework::Application& app);

}  // namespace app
