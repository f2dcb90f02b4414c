// The native file commands: the page's file-access shim. Their rejections
// are FileError objects, except the router's own argument errors.
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "app/args.hpp"
#include "app/commands.hpp"
#include "workspace/native_files.hpp"

namespace app {
namespace {

using framework::Invocation;

// The save's contents are held whole and the save sets no limit of its
// own: the largest size the channel's reading can count past.
constexpr std::size_t unlimited_body = std::numeric_limits<std::size_t>::max() / 2;

template <class T>
void answer_file(framework::Responder& responder, const native_files::Result<T>& result) {
  if (!result) return responder.reject_value(native_files::to_json(result.error()));
  if constexpr (std::is_void_v<T>) responder.resolve(nullptr);
  else responder.resolve(native_files::to_json(*result));
}

void answer_file(framework::Responder& responder, const native_files::Result<bool>& result) {
  if (!result) return responder.reject_value(native_files::to_json(result.error()));
  responder.resolve(*result);
}

// Anything thrown out of the work is a task that did not finish normally.
template <class Work>
void unless_abnormal(framework::Responder& responder, std::string_view message, Work work) {
  try {
    work();
  } catch (...) {
    responder.reject_value(native_files::to_json(native_files::error(native_files::names::operation, message)));
  }
}

}  // namespace

void register_native_file_commands(Router& router, framework::Application& app, const Services&) {
  std::shared_ptr<framework::FsScope> scope = app.try_state<framework::FsScope>();
  if (!scope) throw std::logic_error("the file-system scope is not managed");

  router.add("native_file_allowed", CommandKind::synchronous, [scope](Invocation& call) {
    auto args = decode<std::string>(call, {"path"});
    if (!args) return call.responder.reject(args.error());
    answer_file(call.responder, native_files::native_file_allowed(call.caller, *scope, std::get<0>(*args)));
  });
  router.add("native_file_snapshot", CommandKind::blocking, [scope](Invocation& call) {
    auto args = decode<std::string>(call, {"path"});
    if (!args) return call.responder.reject(args.error());
    unless_abnormal(call.responder, native_files::messages::read_failed, [&] {
      answer_file(call.responder, native_files::native_file_snapshot(call.caller, *scope, std::get<0>(*args)));
    });
  });
  router.add(
      "native_file_write", CommandKind::blocking,
      [scope](Invocation& call) {
        unless_abnormal(call.responder, native_files::messages::save_failed, [&] {
          answer_file(call.responder, native_files::native_file_write(call.caller, *scope,
                                                                      header(call, native_files::options_header),
                                                                      call.payload));
        });
      },
      unlimited_body);
}

}  // namespace app
