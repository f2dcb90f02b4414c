/*
 * Sends at most one mail message per release identifier through the helper program, keeping a
 * plain send record beside the account's sealed token record. email_send checks the caller,
 * identity, provider and identifier, and makes the message's compact text once. It hashes that
 * text with the expected mailbox into a fingerprint before taking the mail lock. Under the lock it
 * replays or refuses an existing record, checks the stored mailbox, writes a pending record, runs
 * the helper, saves any renewed tokens and writes the final outcome. The fingerprint and the
 * helper's request are both built by hand around that one text.
 */
#include "mail/sending.hpp"

#include <string>

#include "base/compact_json.hpp"
#include "base/digest.hpp"
#include "base/uuid.hpp"
#include "framework/caller_guard.hpp"
#include "mail/mailbox.hpp"

namespace mail {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A send record holds only this pair: a replay compares the fingerprint and returns the stored
// result.
json send_record(const std::string& fingerprint, const json& result) {
  return json{{"fingerprint", fingerprint}, {"result", result}};
}

// The compact text of {"action": "send", "config", "id", "message",
// "provider", "tokens"}, members in key order, around the message's text
// made once, so a message of up to 29 MiB is not written out again.
base::Result<std::string> send_request_text(const json& config, std::string_view id, const std::string& message_text,
                                            std::string_view provider, const json& tokens) {
  auto config_text = base::compact_json(config);
  if (!config_text) return config_text;
  auto id_text = base::compact_json(json(id));
  if (!id_text) return id_text;
  auto provider_text = base::compact_json(json(provider));
  if (!provider_text) return provider_text;
  auto tokens_text = base::compact_json(tokens);
  if (!tokens_text) return tokens_text;
  std::string text;
  // The extra 128 bytes cover the fixed keys (66 bytes) and typical id and provider texts; a
  // longer total only makes the string grow.
  text.reserve(message_text.size() + config_text->size() + tokens_text->size() + 128);
  text += R"({"action":"send","config":)";
  text += *config_text;
  text += R"(,"id":)";
  text += *id_text;
  text += R"(,"message":)";
  text += message_text;
  text += R"(,"provider":)";
  text += *provider_text;
  text += R"(,"tokens":)";
  text += *tokens_text;
  text += '}';
  return text;
}

json pending_outcome() { return json{{"message", pending_message}, {"status", "unknown"}}; }

// The hashed text equals the compact JSON of the two-member object with its keys in order; for
// email "x" and message {} it is {"email":"x","message":{}}.
base::Result<std::string> fingerprint_of_text(std::string_view expected_email, std::string_view message_text) {
  // Built by hand so the message is not copied once more.
  auto email = base::compact_json(json(expected_email));
  if (!email) return base::fail(std::string(invalid_send_request));
  base::Sha256 digest;
  digest.update("{\"email\":");
  digest.update(*email);
  digest.update(",\"message\":");
  digest.update(message_text);
  digest.update("}");
  return digest.finish_hex();
}

}  // namespace

// Gives the same value that email_send stores, since both hash the same compact message text.
base::Result<std::string> fingerprint(std::string_view expected_email, const json& message) {
  auto body = base::compact_json(message);
  if (!body) return base::fail(std::string(invalid_send_request));
  return fingerprint_of_text(expected_email, *body);
}

base::Result<json> email_send(const framework::Caller& caller, Mail& mail, std::string_view provider,
                              std::string_view id, std::string_view expected_email, const json& message) {
  const auto& context = mail.context();
  if (auto admitted = framework::guard(caller); !admitted) return base::fail(admitted.error());
  auto identity = context.identity();
  if (!identity) return base::fail(std::move(identity.error()));
  auto config = provider_config(context, provider);
  if (!config) return base::fail(std::move(config.error()));
  if (!base::parse_uuid(id)) return base::fail(std::string(invalid_release_id));
  // The message's one compact text: its size, its fingerprint and the
  // helper's request are all made from it.
  auto message_text = base::compact_json(message);
  if (!message_text) return base::fail(std::string(invalid_send_request));
  // The bound is 30,408,704 bytes (29 MiB) of compact message text.
  if (message_text->size() > message_limit) return base::fail(std::string(attachment_too_large));
  // Hashed before the lock: other mail commands need not wait on up to 29 MiB.
  auto print = fingerprint_of_text(expected_email, *message_text);
  if (!print) return base::fail(std::move(print.error()));

  return under_lock(mail, [&]() -> base::Result<json> {
    // The identity is read again under the lock, because the account may have changed while the
    // message was being hashed.
    auto now = context.identity();
    if (!now) return base::fail(std::move(now.error()));
    if (*now != *identity) return base::fail(std::string(account_changed_send));
    auto path = folder(context, *identity, provider);
    if (!path) return base::fail(std::move(path.error()));

    const fs::path record_path = *path / (std::string(id) + ".json");
    auto record = read_json(record_path, false, context.protect);
    if (!record) return base::fail(std::move(record.error()));
    // An existing record with the same fingerprint replays its stored result, pending included, or
    // null if it has none; any other record, even one of the wrong shape, refuses the identifier.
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
    if (!mailbox || !same_mailbox(mailbox->get_ref<const std::string&>(), expected_email))
      return base::fail(std::string(mailbox_changed));

    // The pending record is on disk before the helper runs, so after a crash or a failed save from
    // here on, a repeat answers unknown instead of sending twice.
    if (auto saved = write_json(record_path, send_record(*print, pending_outcome()), false, context.protect); !saved)
      return base::fail(std::move(saved.error()));

    // From here on the message may have gone out.
    auto sent = helper_text(send_request_text(*config, id, *message_text, provider, tokens), context.launch);
    json outcome;
    // A failed helper is not an error to the caller: the pending outcome is stored and returned.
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
