// The script placed at document start in every frame of every web view.
// It gives the page:
//   window.__BREVIMARK__         invoke(command, args, options),
//                                transformCallback(cb, once) / unregisterCallback(id),
//                                convertFileSrc(path), metadata.currentWindow.label
//   window.__BREVIMARK_EVENTS__  listen(event, cb) → Promise<unlisten()>,
//                                unlisten(event, id), emit(event, payload),
//                                emitTo(label, event, payload)
//   window.__BREVIMARK_DESKTOP__ true: the page runs inside the application
// and the host's entry window.__BREVIMARK_IPC__.dispatch(event, payload).
#pragma once

#include <string>
#include <string_view>

namespace framework {

// The bridge for one window, its label filled in. With `media_base` (the
// media server's address, see media_server.hpp) the "asset:" addresses
// given to <video>, <audio> and <source> elements are rewritten to it.
std::string bridge_script(std::string_view window_label, std::string_view media_base = {});

}  // namespace framework
