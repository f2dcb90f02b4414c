#include "mail/sending.hpp"

#include <glib.h>

#include <string>

#include "base/compact_json.hpp"
#include "base/digest.hpp"
#include "base/uuid.hpp"
#include "cases/guard.hpp"

namespace mail {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json send_record(const std::string& fingerprint, const json& result) {
  return json{{"fingerprint", fingerprint}, {"result", result}};
}

}  // namespace

json pending_outcome() { return json{{"message", pending_message}, {"status", "unknown"}}; }

base::Result<std::string> fingerprint(std::string_view expected_email, const json& message) {
  // Built by hand so the message is not copied once more.
  auto email = base::compact_json(json(expected_email));
  auto body = base::compact_json(message);
  if (!email || !body) return base::fail(std::string(invalid_send_request));
  base::Sha256 digest;
  digest.update("{\"email\":");
  digest.update(*email);
  digest.update(",\"message\":");
  digest.update(*body);
  digest.update("}");
  return digest.finish_hex();
}

std::string lower(std::string_view text) {
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lowered ? lowered : "");
  g_free(lowered);
  return out;
}

base::Result<json> email_send(const framework::Caller& caller, Mail& mail, std::string_view provider,
                              std::string_view id, std::string_view expected_email, const json& message) {
  const auto& context = mail.context();
  if (auto admitted = cases::guard(caller); !admitted) return base::fail(admitted.error());
  auto identity = context.identity();
  if (!identity) return base::fail(std::move(identity.error()));
  auto config = provider_config(context, provider);
  if (!config) return base::fail(std::move(config.error()));
  if (!base::parse_uuid(id)) return base::fail(std::string(invalid_release_id));
  {
    auto text = base::compact_json(message);
    if (!text) return base::fail(std::string(invalid_send_request));
    if (text->size() > message_limit) return base::fail(std::string(attachment_too_large));
  }

  return under_lock(mail, [&]() -> base::Result<json> {
    auto now = context.identity();
    if (!now) return base::fail(std::move(now.error()));
    if (*now != *identity) return base::fail(std::string(account_changed_send));
    auto path = folder(context, *identity, provider);
    if (!path) return base::fail(std::move(path.error()));
    auto print = fingerprint(expected_email, message);
    if (!print) return base::fail(std::move(print.error()));

    const fs::path record_path = *path / (std::string(id) + ".json");
    auto record = read_json(record_path, false, context.protect);
    if (!record) return base::fail(std::move(record.error()));
    if (*record) {
      const json& earlier = **record;
      if (earlier.is_object()) {
        auto stored = earlier.find("fingerprint");
        if (stored != earlier.end() && stored->is_string() && *stored == *print) {
          auto result = earlier.find("result");
          return result == earlier.end() ? json() : *result;
        }
      }
      return base::fail(std::string(id_reused));
    }

    const fs::path account_path = *path / account_file;
    auto account = read_json(account_path, true, context.protect);
    if (!account) return base::fail(std::move(account.error()));
    if (!*account) return base::fail(std::string(connect_first));
    const json& tokens = **account;
    const json* mailbox = nullptr;
    if (tokens.is_object()) {
      auto found = tokens.find("email");
      if (found != tokens.end() && found->is_string()) mailbox = &*found;
    }
    if (!mailbox || lower(mailbox->get_ref<const std::string&>()) != lower(expected_email))
      return base::fail(std::string(mailbox_changed));

    if (auto saved = write_json(record_path, send_record(*print, pending_outcome()), false, context.protect); !saved)
      return base::fail(std::move(saved.error()));

    // From here on the message may have gone out.
    json request{{"action", "send"}, {"config", *config}, {"id", id},
                 {"message", message}, {"provider", provider}, {"tokens", tokens}};
    auto sent = helper(request, context.launch);
    json outcome;
    if (!sent) {
      outcome = pending_outcome();
    } else if (sent->is_object() && sent->contains("tokens")) {
      json renewed = std::move((*sent)["tokens"]);
      sent->erase("tokens");
      if (auto saved = write_json(account_path, renewed, true, context.protect); !saved)
        return base::fail(std::move(saved.error()));
      outcome = std::move(*sent);
    } else {
      outcome = std::move(*sent);
    }
    if (auto saved = write_json(record_path, send_record(*print, outcome), false, context.protect); !saved)
      return base::fail(std::move(saved.error()));
    return outcome;
  });
}

}  // namespace mail
