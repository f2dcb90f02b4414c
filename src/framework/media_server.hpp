// WebKitGTK's media player cannot read custom schemes, so <video> and
// <audio> elements cannot play "asset:" addresses. This loopback server is
// their stand-in: it serves the same asset scope, with byte ranges, at
// http://127.0.0.1:<port>/<token>/<path as one URI component>, where the
// token is 128 random bits of this run. The bridge script rewrites the
// asset addresses given to media elements to it, and the page server adds
// its origin to the pages' media-src.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "framework/asset_scope.hpp"

namespace framework {

class MediaServer {
 public:
  // Listens on 127.0.0.1 at a port the system chooses; serves from its
  // own thread until destroyed. The scope is shared: a file's read that
  // has not returned when the server goes is not waited for, and what it
  // touches must last.
  static base::Result<std::unique_ptr<MediaServer>> start(std::shared_ptr<const AssetScope> scope);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& origin() const { return origin_; }
  // origin + "/" + token + "/": an asset address's path component goes after it.
  const std::string& base() const { return base_; }

 private:
  struct Impl;
  explicit MediaServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string origin_, base_;
};

}  // namespace framework
