/*
 * Writes and reads the one-line JSON messages of the model exchange, for both ends, and writes the
 * model records as JSON. Each reader collects an object's members before judging them, because the
 * tag that decides which keys belong may come last. The two differ in strictness: the reply reader
 * passes over keys it does not know, while the request reader refuses them. The record description
 * of the generation request serves writing and strict reading alike, so both ends stay in step
 * through it. Calls share no changing state, and a reader's first error ends its parse.
 */
#include "summary_engine/sidecar_records.h"

#include <array>

#include "base/unicode.h"

namespace quorvel::summary_engine {

// The request is the one form of a "type"-tagged message.
using RequestMessage = std::variant<SidecarRequest>;

// This list is also what parse_sidecar_message walks to learn which keys are known and required. A
// member added here is therefore written by one end and demanded by the other, and the order
// decides which missing key is reported first.
constexpr auto json_record(json::Tag<SidecarRequest>) {
  using T = SidecarRequest;
  return json::record("SidecarRequest", json::field("prompt", &T::prompt),
                      json::field("max_tokens", &T::max_tokens), json::field("context_size", &T::context_size),
                      json::field("model_path", &T::model_path), json::field("temperature", &T::temperature),
                      json::field("top_k", &T::top_k), json::field("top_p", &T::top_p),
                      json::field("presence_penalty", &T::presence_penalty),
                      json::field("frequency_penalty", &T::frequency_penalty),
                      json::field("repeat_penalty", &T::repeat_penalty),
                      json::field("penalty_last_n", &T::penalty_last_n),
                      json::field("stop_tokens", &T::stop_tokens));
}

constexpr auto json_enum(json::Tag<RequestMessage>) {
  // The tag text must stay equal to the first entry of kRequestForms, or parse_sidecar_message
  // would refuse the requests written here.
  return json::internally_tagged("SidecarRequest", "type", "generate");
}

std::string serialize_sidecar_generate_request(const SidecarRequest& request) {
  // Wrapped in the variant so that the tag is written; the bare record has no "type" key.
  return json::to_text(RequestMessage(request));
}

namespace {

// The position of a name is its form number: read_tag stores the index, and decode_object and
// decode_array compare it with kResponseForm.
constexpr std::array<std::string_view, 2> kForms = {"response", "error"};
constexpr int kResponseForm = 0;

// The tag decides which keys are fields, and it may come last, so the
// candidate fields are held as values until the object has been read. A
// repeated key counts only when it turns out to be a field of the form.
struct Candidates {
  std::optional<json::Value> text, error, message;
  // Set when a key comes again; looked at only once the form is known, so a doubled "text" does no
  // harm in an error reply.
  bool text_twice = false, error_twice = false, message_twice = false;
};

bool read_tag(json::TextReader& r, int& form) {
  json::Token t;
  if (!r.peek(t)) return false;
  // Peeking first lets a number or object in the tag's place be reported as a wrong type.
  if (t != json::Token::String) return r.invalid_type("variant identifier");
  std::string_view name;
  if (!r.read_string(name)) return false;
  form = json::find_variant(name, kForms);
  if (form < 0) return r.fail(json::unknown_variant_text(name, kForms));
  return true;
}

bool take_string(json::TextReader& r, const json::Value& v, std::string& out) {
  if (v.is_string()) {
    out = v.as_string();
    return true;
  }
  // This reader only words the type error; the text is handed to r because parse_sidecar_response
  // takes its error from there.
  json::ValueReader vr(v);
  vr.invalid_type("a string");
  return r.fail(vr.error());
}

bool take_optional_string(json::TextReader& r, const std::optional<json::Value>& v,
                          std::optional<std::string>& out) {
  // A missing key and an explicit null both leave the field empty, so a reply with "error":null
  // equals one without the key.
  if (!v || v->is_null()) return true;
  return take_string(r, *v, out.emplace());
}

// Collects the candidates in one pass, then checks only the fields of the form found. For example
// {"message":1,"type":"response","text":"hi"} decodes, since "message" is no field of a response
// and its type is not looked at.
bool decode_object(json::TextReader& r, Response& out) {
  if (!r.begin_object()) return false;
  int form = -1;
  Candidates c;
  bool more;
  std::string_view key;
  while (r.next_key(more, key) && more) {
    if (key == "type") {
      if (form >= 0) return r.fail(json::duplicate_field_text("type"));
      if (!r.enter_value() || !read_tag(r, form)) return false;
      continue;
    }
    std::optional<json::Value>* slot = key == "text"      ? &c.text
                                       : key == "error"   ? &c.error
                                       : key == "message" ? &c.message
                                                          : nullptr;
    bool* twice = key == "text" ? &c.text_twice : key == "error" ? &c.error_twice : &c.message_twice;
    // The first value is kept. A repeat, like an unknown key, still has to be skipped so that the
    // reader stands at the next member; only a repeat sets a flag.
    if (slot == nullptr || slot->has_value()) {
      if (slot != nullptr) *twice = true;
      if (!r.enter_value() || !r.skip()) return false;
      continue;
    }
    if (!r.enter_value() || !r.read_any(slot->emplace())) return false;
  }
  // The loop ends on a read error as well as at the last member, so the two are told apart before
  // any key is called missing.
  if (r.failed()) return false;
  if (form < 0) return r.fail(json::missing_field_text("type"));
  if (form == kResponseForm) {
    if (c.text_twice) return r.fail(json::duplicate_field_text("text"));
    if (c.error_twice) return r.fail(json::duplicate_field_text("error"));
    if (!c.text) return r.fail(json::missing_field_text("text"));
    Response::Generated g;
    if (!take_string(r, *c.text, g.text) || !take_optional_string(r, c.error, g.error)) return false;
    out.form = std::move(g);
  } else {
    if (c.message_twice) return r.fail(json::duplicate_field_text("message"));
    if (!c.message) return r.fail(json::missing_field_text("message"));
    Response::Failed f;
    if (!take_string(r, *c.message, f.message)) return false;
    out.form = std::move(f);
  }
  return r.end_object();
}

// The index counts the elements already read, the tag included: ["response","hi"] stops at index 2
// of a form with 3 elements.
bool next_field(json::TextReader& r, size_t index, size_t count, std::string_view form) {
  bool more;
  if (!r.next_element(more)) return false;
  if (!more) {
    return r.fail(json::invalid_length_text(index, quorvel::format("{} form with {} elements", form, count)));
  }
  return true;
}

// The positional form of a reply: the tag, then the fields in order. As the tag comes first,
// fields are decoded straight into place. Unlike in an object, the "error" element of a response
// may not be left out.
bool decode_array(json::TextReader& r, Response& out) {
  if (!r.begin_array()) return false;
  bool more;
  if (!r.next_element(more)) return false;
  if (!more) return r.fail(json::invalid_length_text(0, "a tag and the fields of its form"));
  int form = -1;
  if (!read_tag(r, form)) return false;
  if (form == kResponseForm) {
    Response::Generated g;
    if (!next_field(r, 1, 3, "response") || !json::Codec<std::string>::decode(r, g.text)) return false;
    if (!next_field(r, 2, 3, "response") || !json::Codec<std::optional<std::string>>::decode(r, g.error))
      return false;
    out.form = std::move(g);
  } else {
    Response::Failed f;
    if (!next_field(r, 1, 2, "error") || !json::Codec<std::string>::decode(r, f.message)) return false;
    out.form = std::move(f);
  }
  return r.end_array();
}

}  // namespace

// A pong line fails here, as its tag is not in kForms, so a ping's answer cannot be read with this
// function.
Result<Response> parse_sidecar_response(std::string_view line) {
  json::TextReader r(line);
  Response out;
  json::Token t;
  bool ok = r.peek(t);
  if (ok) {
    if (t == json::Token::Object) ok = decode_object(r, out);
    else if (t == json::Token::Array) ok = decode_array(r, out);
    else ok = r.invalid_type("internally tagged enum Response");
  }
  if (!ok || !r.finish()) return Err(r.error());
  return out;
}

void serialize_model_status(const ModelStatus& status, std::string& out) {
  json::Writer w(out);
  json::write(w, status.state);
}

Status serialize_model_info(const ModelInfo& info, std::string& out) {
  const std::string& path = info.path.native();
  // A Linux path may hold arbitrary bytes, while JSON text must be UTF-8. The check has to stay
  // ahead of the first write to keep the caller's text unchanged on failure.
  if (!unicode::is_valid_utf8(path)) return Err("path contains invalid UTF-8 characters");
  json::Writer w(out);
  w.begin_object();
  w.key("name");
  w.string(info.name);
  w.key("display_name");
  w.string(info.display_name);
  w.key("status");
  // Writes a nested tagged object: Downloading with progress 40 becomes
  // {"type":"downloading","progress":40}.
  json::write(w, info.status.state);
  w.key("path");
  w.string(path);
  w.key("size_mb");
  w.u64(info.size_mb);
  w.key("context_size");
  w.u64(info.context_size);
  w.key("description");
  w.string(info.description);
  w.key("gguf_file");
  w.string(info.gguf_file);
  w.end_object();
  return Ok();
}

Result<std::string> serialize_model_infos(const std::vector<ModelInfo>& infos) {
  std::string out = "[";
  for (size_t i = 0; i < infos.size(); ++i) {
    // No comma before the first element; an empty list gives "[]".
    if (i > 0) out.push_back(',');
    TRY(serialize_model_info(infos[i], out));
  }
  out.push_back(']');
  return out;
}

namespace {

// Positions matter: parse_sidecar_message takes 0 as generate, 1 as ping and whatever is left as
// shutdown, so a further name needs a branch of its own there.
constexpr std::array<std::string_view, 3> kRequestForms = {"generate", "ping", "shutdown"};

std::string unknown_key_text(std::string_view key, std::string_view form) {
  return quorvel::format("unknown field `{}` in a `{}` request", key, form);
}

// Decodes one member of the request from its value, naming the key on failure.
template <class Field>
Status decode_request_field(const Field& field, const json::Value& value, SidecarRequest& out) {
  using M = typename Field::Member;
  json::ValueReader r(value);
  if (!json::Codec<M>::decode(r, out.*(field.member))) {
    return Err(quorvel::format("invalid value for `{}`: {}", field.key, r.error()));
  }
  return Ok();
}

}  // namespace

// Checks run in a fixed order: the JSON itself and repeated keys, the tag, keys foreign to the
// form, and last the missing or wrongly typed fields. The first failure is the one returned.
Result<SidecarMessage> parse_sidecar_message(std::string_view line) {
  // The keys are gathered first: the tag may come last and decides which
  // keys belong.
  std::vector<std::pair<std::string, json::Value>> entries;
  {
    json::TextReader r(line);
    json::Token t;
    if (!r.peek(t)) return Err(r.error());
    if (t != json::Token::Object) {
      r.invalid_type("a request object");
      return Err(r.error());
    }
    if (!r.begin_object()) return Err(r.error());
    bool more;
    std::string_view key;
    while (r.next_key(more, key) && more) {
      // Repeats are refused for unknown keys too. A linear search is enough, as a valid request
      // has at most 13 keys.
      for (const auto& entry : entries) {
        if (entry.first == key) return Err(json::duplicate_field_text(key));
      }
      // The key is copied because the entries are used after the reader is gone.
      auto& entry = entries.emplace_back(std::string(key), json::Value());
      if (!r.enter_value() || !r.read_any(entry.second)) return Err(r.error());
    }
    if (r.failed() || !r.end_object() || !r.finish()) return Err(r.error());
  }

  const json::Value* tag = nullptr;
  for (const auto& [key, value] : entries) {
    if (key == "type") tag = &value;
  }
  if (tag == nullptr) return Err(json::missing_field_text("type"));
  if (!tag->is_string()) {
    json::ValueReader r(*tag);
    r.invalid_type("a request type");
    return Err(quorvel::format("invalid value for `type`: {}", r.error()));
  }
  const std::string& form = tag->as_string();
  int which = json::find_variant(form, kRequestForms);
  if (which < 0) return Err(json::unknown_variant_text(form, kRequestForms));

  // The other two forms carry nothing but the tag: {"type":"ping","id":1} fails with "unknown
  // field `id` in a `ping` request".
  if (which != 0) {
    for (const auto& entry : entries) {
      if (entry.first != "type") return Err(unknown_key_text(entry.first, form));
    }
    if (which == 1) return SidecarMessage(SidecarPing{});
    return SidecarMessage(SidecarShutdown{});
  }

  SidecarRequest request;
  constexpr const auto& fields = json::detail::kRecord<SidecarRequest>.fields;
  for (const auto& entry : entries) {
    if (entry.first == "type") continue;
    // Foreign keys are looked for before any field is decoded, so a misspelt key is reported by
    // its own name and not as the missing one.
    bool known = std::apply([&](const auto&... f) { return ((f.key == entry.first) || ...); }, fields);
    if (!known) return Err(unknown_key_text(entry.first, form));
  }
  Status status = Ok();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          // The fold visits every field regardless; after the first failure the rest return here,
          // which keeps that first error.
          if (!status) return;
          const json::Value* value = nullptr;
          for (const auto& entry : entries) {
            if (entry.first == field.key) value = &entry.second;
          }
          // Optional members need their key as well: {"type":"generate","prompt":"hi"} passes
          // "prompt" and fails on "max_tokens".
          if (value == nullptr) {
            status = Err(json::missing_field_text(field.key));
            return;
          }
          status = decode_request_field(field, *value, request);
        };
        (one(f), ...);
      },
      fields);
  if (!status) return Err(status.error());
  return SidecarMessage(std::move(request));
}

std::string serialize_sidecar_response(const Response& response) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  if (const auto* generated = std::get_if<Response::Generated>(&response.form)) {
    w.string("response");
    w.key("text");
    w.string(generated->text);
    w.key("error");
    // The key is written even without an error, as null, which take_optional_string reads back as
    // empty.
    if (generated->error) w.string(*generated->error);
    else w.null();
  } else {
    w.string("error");
    w.key("message");
    w.string(std::get<Response::Failed>(response.form).message);
  }
  w.end_object();
  return out;
}

}  // namespace quorvel::summary_engine
