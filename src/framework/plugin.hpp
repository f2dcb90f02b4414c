// Plug-ins: named groups of commands that the page calls under
// "plugin:<name>|<command>", through the same grant check as every other
// command. Initialised in registration order while the application is built.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "framework/invocation.hpp"

namespace framework {

class Application;
class CommandChannel;

class PluginRegistrar {
 public:
  PluginRegistrar(Application& app, CommandChannel& channel, std::string plugin_name);
  Application& app() { return app_; }
  const std::string& plugin_name() const { return name_; }
  // Registers "plugin:<plugin name>|<command>". The handler runs on the UI
  // thread; it may answer later from any thread.
  void command(std::string_view command, CommandHandler handler);
  // Registers a command this platform cannot serve: after the grant check
  // it answers refusal::unsupported with the command's full key.
  void unsupported(std::string_view command);

 private:
  Application& app_;
  CommandChannel& channel_;
  std::string name_;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // An error makes the application's build fail.
  virtual base::Status initialize(PluginRegistrar& registrar) = 0;
};

}  // namespace framework
