/*
 * Lets an AI agent play for a team through four MCP tools: join by link, read the story, make a
 * move, submit answers. A call's JSON arguments are first parsed and checked here, then handed to
 * the game service with the team's id and password, which come anew with each call instead of
 * being remembered from connect. A successful call of any tool ends in storyAnswer, which returns
 * the team's story as JSON text. That text is normally put together from places already written in
 * McpPlace form; only when this fails is the story written whole by storyJSON. Refusals come back
 * as tool results that carry an error text.
 */
#include "internal/services/mcp_service/mcp_service.h"

#include "internal/modules/string_tools/quote.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>

#include "internal/modules/story/story.h"
#include "internal/modules/string_tools/utf8.h"
#include "internal/platform/text.h"

namespace quillmoor::mcp_service {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kInstructions =
    "Инструменты для игры «Quillmoor»: подключитесь к игре по ссылке (connect) — организатор выдаёт ссылку вида "
    "/team-story/{id}?password=..., — затем смотрите историю команды (get_team_story), делайте ходы (make_move) по "
    "кодам точек сценария и отвечайте на вопросы дела (submit_answers).";

// The promise that the link is never requested holds because parseConnectURL checks the form of
// the scheme and host and then drops them, keeping the id and the password only.
constexpr std::string_view kConnectDescription =
    "Подключиться к игре по ссылке вида /team-story/{id}?password=... (принимаются относительные и абсолютные "
    "ссылки, в т.ч. с любым хостом — запросы по ним не выполняются, из ссылки берутся только id команды и пароль). "
    "Извлекает id команды и пароль и сразу возвращает текущую историю команды вместе с этими параметрами для "
    "последующих вызовов get_team_story/make_move.";
constexpr std::string_view kGetTeamStoryDescription =
    "Получить текущую историю команды: введение сценария (текст и аудио), видимые точки сценария (текст, двери, "
    "улики) и информацию об игре. Команда идентифицируется паролем.";
constexpr std::string_view kMakeMoveDescription =
    "Сделать ход команды — перейти в точку сценария по её коду. После успешного хода возвращает обновлённую "
    "историю команды. Команда идентифицируется паролем.";
// The limits told here are kept by the game service's SubmitTeamAnswers, not by this tool, so a
// change of the rule there needs a change of this text.
constexpr std::string_view kSubmitAnswersDescription =
    "Отправить ответы команды на вопросы дела (список вопросов — в истории команды через get_team_story). "
    "Работает, пока игра идёт; после завершения игры ответы изменить нельзя. После успешной отправки возвращает "
    "обновлённую историю команды. Команда идентифицируется паролем.";

constexpr std::string_view kTeamIdDescription = "ID команды";
constexpr std::string_view kPasswordDescription = "Пароль команды";

// Holds views only, so the texts must live until ObjectSchema has copied them into the schema.
struct Property {
  std::string_view name;
  std::string_view type;
  std::string_view description;
};

// nlohmann reads a list of pairs that start with strings as an object, so this gives
// {"type":…,"description":…} in that order.
ordered_json PropertySchema(std::string_view type, std::string_view description) {
  return ordered_json{{"type", type}, {"description", description}};
}

// An object schema whose listed properties are all required.
ordered_json ObjectSchema(std::initializer_list<Property> properties) {
  // Made an object and an array explicitly, so that an empty property list gives {} and [] instead
  // of null.
  ordered_json props = ordered_json::object();
  ordered_json required = ordered_json::array();
  for (const Property& p : properties) {
    props[std::string(p.name)] = PropertySchema(p.type, p.description);
    required.push_back(p.name);
  }
  return ordered_json{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
}

// Property cannot describe the elements of an array, so "answers" is added by hand to a schema
// built from the two plain properties.
ordered_json SubmitAnswersSchema() {
  ordered_json answer = ObjectSchema(
      {{"questionCode", "string", "Код вопроса из истории команды"}, {"answer", "string", "Текст ответа команды"}});
  ordered_json answers = PropertySchema(
      "array", "Ответы команды на вопросы дела; переданные коды перезаписываются, пустая строка очищает ответ");
  // The element schema makes questionCode and answer both required, while parseSubmitAnswersArgs
  // insists on the code alone.
  answers["items"] = std::move(answer);
  ordered_json schema =
      ObjectSchema({{"team_id", "number", kTeamIdDescription}, {"password", "string", kPasswordDescription}});
  schema["properties"]["answers"] = std::move(answers);
  // ObjectSchema listed only the properties it was given; without this line "answers" would look
  // optional to the client.
  schema["required"].push_back("answers");
  return schema;
}

mcp::ToolResult Success(std::string text) { return {std::move(text), false}; }
// The tool's name goes in front of the message, as in "make_move: требуется password и code".
mcp::ToolResult Failure(std::string_view tool, std::string_view message) {
  return {std::string(tool) + ": " + std::string(message), true};
}
// Keeps the error itself as the cause beside its text, so that its code is not lost to whoever
// receives the result.
mcp::ToolResult Failure(std::string_view tool, const Error& err) {
  mcp::ToolResult out = Failure(tool, err.Text());
  out.cause = err;
  return out;
}

// Appends s as the inside of a JSON string (no quotes); false on text that is not UTF-8.
bool AppendEscaped(std::string& out, std::string_view s) {
  // AppendValidJsonString writes a quoted string, so the opening quote is cut out at this
  // remembered position and the closing one popped from the end. With out = ab and s = c"d it
  // writes ab"c\"d" and leaves abc\"d. On false, out may hold a partial text and must be thrown
  // away.
  const std::size_t start = out.size();
  if (!AppendValidJsonString(out, s)) return false;
  out.erase(start, 1);
  out.pop_back();
  return true;
}

// ,"game":{…}} after the story, as storyJSON writes it.
bool AppendGame(std::string& out, const game_service::Game& game) {
  // The last brace written below closes the object opened by the callers' {"story": prefix. Fields
  // and their order must stay the same as in the tree that storyJSON builds, or the two ways of
  // writing would differ.
  out += ",\"game\":{\"id\":" + std::to_string(game.ID) + ",\"name\":";
  if (!AppendValidJsonString(out, game.Name)) return false;
  out += ",\"status\":";
  if (!AppendValidJsonString(out, game.Status)) return false;
  out += "}}";
  return true;
}

// A told entry as storyJSON writes it among the places, escaped as the inside of the tool
// result's text.
class McpPlace final : public storytelling::EntryForm {
 public:
  // Escaped twice on purpose: once as JSON of the place, then as text inside the result's JSON
  // string. A quote in a place's text becomes \" in the first step and \\\" in the second.
  bool Write(const story::Place& entry, std::string& out) const override {
    std::string json;
    return story::AppendPlaceJson(json, entry, story::EmptyLists::kNull) && AppendEscaped(out, json);
  }
  // JSON string escaping leaves a comma as it is, so the same separator fits between entries
  // already escaped.
  std::string_view Separator() const override { return ","; }
};

// The pointer leads into arguments and is good only as long as they live. Arguments that are not
// an object count as having no keys, so they end in the ordinary message about a missing argument.
// A key holding null is found, and is left to the caller's type check.
const json* Find(const json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// A decimal 64-bit integer with an optional sign and nothing else.
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  // std::from_chars takes a minus but no plus, so the plus is removed here. The check after it
  // refuses "+-5", which would otherwise read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The error code catches overflow, such as "9223372036854775808"; the end check catches trailing
  // text, such as "12abc" or "10/".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether a byte may stand as it is in a host: letters, digits, "-._~", the sub-delimiters, and
// ":[]" of a port and an IP literal ("<>\"" too, as the common URL parsers let them pass);
// bytes from 0x80 are left to the name's own encoding.
bool HostByte(unsigned char c) {
  if (c >= 0x80 || std::isalnum(c)) return true;
  // A percent sign is not in this set because HostFault handles escapes before it asks about
  // single bytes.
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

// True for empty text, so a host with a bare colon and no port digits is accepted.
bool DigitsOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Why a host[:port] cannot be read, or nullopt: a bracketed literal without its "]", a port that
// is not all digits, a byte no host may hold, a percent escape that is broken or stands for an
// ASCII byte (other than "%25" in a zone).
std::optional<std::string> HostFault(std::string_view host) {
  // Covers the port as well: its digits and colon are host bytes, so the loop below passes over
  // them.
  std::string_view name = host;
  if (host.starts_with('[')) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view port = host.substr(close + 1);
    // After the bracket there may be nothing, ":" or ":8080"; "]x" and "]:8a" are refused.
    if (!port.empty() && (port[0] != ':' || !DigitsOnly(port.substr(1)))) {
      return "invalid port " + string_tools::Quote(port) + " after host";
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!DigitsOnly(port.substr(1))) return "invalid port " + string_tools::Quote(port) + " after host";
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '%') {
      std::string_view escape = name.substr(i, 3);
      // The size is tested first because a "%" near the end gives a shorter view. A first hex
      // digit below 8 means an ASCII byte: "%41" is refused, "%D0" passes, and "%25" is the one
      // exception.
      if (escape.size() < 3 || HexValue(escape[1]) < 0 || HexValue(escape[2]) < 0 ||
          (HexValue(escape[1]) < 8 && escape != "%25")) {
        return "invalid URL escape " + string_tools::Quote(escape);
      }
      // Together with the loop's own increment this steps over all three bytes of the escape.
      i += 2;
      continue;
    }
    if (!HostByte(c)) return "invalid character " + string_tools::Quote(name.substr(i, 1)) + " in host name";
  }
  return std::nullopt;
}

// Why an authority ([userinfo@]host[:port]) cannot be read, or nullopt.
std::optional<std::string> AuthorityFault(std::string_view authority) {
  // The last "@" divides the two parts, so "a@b@host" has the userinfo "a@b" and the host "host";
  // this is why "@" is among the allowed user bytes.
  std::size_t at = authority.rfind('@');
  if (auto bad = HostFault(at == std::string_view::npos ? authority : authority.substr(at + 1))) return bad;
  if (at == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kUserBytes = "-._:~!$&'()*+,;=%@";
  for (char c : authority.substr(0, at)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && kUserBytes.find(c) == std::string_view::npos) {
      return "invalid userinfo";
    }
  }
  std::string bad;
  // Decoded only to find a broken escape; the decoded userinfo is not used.
  if (!PercentDecode(authority.substr(0, at), false, &bad)) return "invalid URL escape " + string_tools::Quote(bad);
  return std::nullopt;
}

// The query stays undecoded because "&" and "=" must be split on before an escaped one of them
// turns into a plain character.
struct Reference {
  std::string path;       // decoded
  std::string raw_query;  // as written
};

// A URL reference, relative or absolute, read the way browsers and HTTP libraries split one:
// scheme, authority (ignored), path, query, fragment.
Result<Reference> ParseReference(std::string_view raw) {
  auto fail = [&](std::string_view reason) {
    return Fail("parse " + string_tools::Quote(raw) + ": " + std::string(reason));
  };
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return fail("invalid control character in URL");
  }
  std::string_view rest = raw;
  std::string_view fragment;
  // The fragment is cut off first, so that a "?" inside it does not start a query: "/a#b?c" has
  // the path "/a" and no query.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  bool has_scheme = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      has_scheme = true;
      // Shortens the text the loop runs over, which is sound only because the break below leaves
      // the loop at once.
      rest = rest.substr(i + 1);
    }
    break;
  }
  Reference ref;
  // Cut before the authority is looked for, so that in "//h?x=1" the host ends at the question
  // mark.
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    ref.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (has_scheme) return ref;  // an opaque reference ("mailto:x") has no path
    // Reached without a scheme only, for instance by "10:x/y", whose leading digit ended the
    // scheme scan before the colon.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return fail("first path segment in URL cannot contain colon");
  }
  if ((has_scheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    // With no slash after the authority, the substr below takes all of the rest as the authority
    // and the path becomes empty.
    std::size_t slash = rest.find('/');
    if (auto bad = AuthorityFault(rest.substr(0, slash))) return fail(*bad);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string bad;
  auto path = PercentDecode(rest, false, &bad);
  if (!path) return fail("invalid URL escape " + string_tools::Quote(bad));
  // The fragment is checked for broken escapes and then dropped; Reference does not carry it.
  if (!PercentDecode(fragment, false, &bad)) return fail("invalid URL escape " + string_tools::Quote(bad));
  ref.path = std::move(*path);
  return ref;
}

// The first value of key in a query, decoded as form fields are; pairs that do not decode, or
// that hold a ";", are skipped.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Moves on to the next pair before the current one is judged, so that each continue below
    // makes progress and the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Without "=" the whole pair is the key and its value is empty.
    std::size_t eq = pair.find('=');
    std::string bad;
    // Decoding after the split keeps escaped separators inside a value: "password=x%26y" gives
    // "x&y".
    auto k = PercentDecode(pair.substr(0, eq), true, &bad);
    auto v = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true, &bad);
    if (!k || !v) continue;
    // The first match wins even when it is empty, so "password&password=x" gives an empty text,
    // which parseConnectURL refuses.
    if (*k == key) return v;
  }
  return std::nullopt;
}

}  // namespace

// Lenient about how a client writes a number: 10, 10.9 and "10" all give 10, whereas "10.9", true
// and null give nothing. Callers report nullopt as a missing argument.
std::optional<std::int64_t> argInt64(const json& arguments, std::string_view key) {
  const json* v = Find(arguments, key);
  if (!v) return std::nullopt;
  // Must come before the signed case: nlohmann calls unsigned numbers integers too, and reading
  // one above the signed maximum as int64 would wrap it to a negative id.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    // Cut toward zero before the range test. The test is written as a negation so that NaN, which
    // fails every comparison, is refused as well; casting a double out of range would be
    // undefined.
    double t = std::trunc(v->get<double>());
    // [-2^63, 2^63): the doubles that are 64-bit integers.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(t);
  }
  if (v->is_string()) return ParseDecimal(v->get_ref<const std::string&>());
  return std::nullopt;
}

// A missing key, null and a value of another type all read as "", so callers need a single test
// for emptiness.
std::string argString(const json& arguments, std::string_view key) {
  const json* v = Find(arguments, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Result<TeamLink> parseConnectURL(std::string_view rawURL) {
  // Trimmed only to recognise a blank input; the reference is parsed as it was given.
  if (string_tools::utf8::Trim(rawURL).empty()) return Fail("требуется url");
  auto ref = ParseReference(rawURL);
  if (!ref) return Fail("невалидная ссылка: " + ref.error().Text());
  if (!ref->path.starts_with(kTeamStoryPath)) {
    return Fail("невалидная ссылка: путь должен быть " + std::string(kTeamStoryPath) + "{id}");
  }
  // A view into ref->path, which outlives each use of it below.
  std::string_view id = std::string_view(ref->path).substr(kTeamStoryPath.size());
  if (id.empty()) return Fail("невалидная ссылка: отсутствует id команды в пути " + string_tools::Quote(ref->path));
  auto teamId = ParseDecimal(id);
  // ParseDecimal accepts a minus sign, so negative ids have to be refused separately.
  if (!teamId || *teamId < 0) {
    return Fail("невалидная ссылка: id команды " + string_tools::Quote(id) + " — не целое неотрицательное число");
  }
  auto password = QueryValue(ref->raw_query, "password");
  if (!password || password->empty()) return Fail("невалидная ссылка: отсутствует query-параметр password");
  return TeamLink{*teamId, std::move(*password)};
}

// Stops at the first fault and then returns no answers at all, so a submit never goes on with part
// of the list. Repeated codes are kept in their order, and an empty array is accepted.
Result<SubmitAnswersArgs> parseSubmitAnswersArgs(const json& arguments) {
  SubmitAnswersArgs out;
  auto teamId = argInt64(arguments, "team_id");
  if (!teamId) return Fail("требуется team_id (число)");
  out.teamId = *teamId;
  out.password = argString(arguments, "password");
  if (out.password.empty()) return Fail("требуется password");
  const json* answers = Find(arguments, "answers");
  if (!answers || !answers->is_array()) return Fail("требуется answers (массив ответов)");
  out.answers.reserve(answers->size());
  for (std::size_t i = 0; i < answers->size(); ++i) {
    const json& item = (*answers)[i];
    if (!item.is_object()) return Fail("answers[" + std::to_string(i) + "]: ожидается объект {questionCode, answer}");
    // Only the code is required: an absent or non-string answer becomes "", which the tool's
    // schema describes as clearing the answer.
    game_service::Answer answer{argString(item, "questionCode"), argString(item, "answer")};
    if (answer.QuestionCode.empty()) return Fail("answers[" + std::to_string(i) + "]: требуется questionCode");
    out.answers.push_back(std::move(answer));
  }
  return out;
}

Result<std::string> storyJSON(const game_service::TeamStory& story) {
  // Written directly, as the tree below would dump it (a long story's text is most of a move).
  std::string out = "{\"story\":";
  // When either writer fails, the partly filled text is abandoned and the tree below starts from
  // nothing.
  if (story::AppendJson(out, story.Story, story::EmptyLists::kNull) && AppendGame(out, story.Game)) return out;
  // A text that is not valid UTF-8: the tree's dump refuses it, as it always has.
  try {
    ordered_json doc;
    doc["story"] = story::ToJson(story.Story, story::EmptyLists::kNull);
    doc["game"] = {{"id", story.Game.ID}, {"name", story.Game.Name}, {"status", story.Game.Status}};
    // With its default settings dump throws on invalid UTF-8; the catch turns that into an
    // ordinary error.
    return doc.dump();
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

// A local static is initialised once even with several threads, and the form has no state, so all
// calls can share it.
const storytelling::EntryForm& McpPlaceForm() {
  static const McpPlace form;
  return form;
}

// Builds the finished JSON string, quotes included, around places that are already escaped, so
// that a long story is not escaped again on each read. Gives nullopt when the story came without
// written places, or when a text around them is not valid UTF-8; storyAnswer then takes the slower
// way.
std::optional<SharedText> storyJSONString(std::string_view prefix, const game_service::TeamStory& story) {
  if (!story.Places) return std::nullopt;
  // The first part opens the object and runs up to the places; the second takes what follows them,
  // with the game at its end.
  std::string before = "{\"story\":", after;
  // With no places there is nothing to split around: the whole story goes into the first part, and
  // the second holds the game alone.
  const bool written = story.Places->empty()
                           ? story::AppendJson(before, story.Story, story::EmptyLists::kNull)
                           : story::AppendJsonAround(before, after, story.Story, story::EmptyLists::kNull);
  if (!written || !AppendGame(after, story.Game)) return std::nullopt;
  // Escaping works character by character, so parts escaped separately and joined equal the whole
  // text escaped at once.
  std::string head = "\"", tail;
  if (!AppendEscaped(head, prefix) || !AppendEscaped(head, before) || !AppendEscaped(tail, after)) return std::nullopt;
  tail += '"';
  SharedText out;
  out.Append(std::move(head));
  // McpPlace has already escaped these pieces; running them through AppendEscaped again would
  // double their backslashes.
  for (const SharedText::Piece& piece : story.Places->Pieces()) out.Append(piece);
  out.Append(std::move(tail));
  return out;
}

// Tools() runs while the object is still being built, which works because it only stores this and
// calls none of the tools. The stored pointer also means that the object must stay at its address
// while the server can call them.
MCPService::MCPService(game_service::GamePlayer& game, mcp::SessionCodec sessions,
                       mcp::ISessionRevocations* revocations)
    : game_(game),
      server_(mcp::ServerInfo{std::string(kServerName), std::string(kServerVersion), std::string(kInstructions)},
              Tools(), sessions, revocations) {}

std::vector<mcp::Tool> MCPService::Tools() {
  // Turns a member function into a callable bound to this object, the shape in which the server
  // keeps a tool's handler.
  auto bind = [this](mcp::ToolResult (MCPService::*tool)(const Context&, const json&) const) {
    return [this, tool](const Context& ctx, const json& arguments) { return (this->*tool)(ctx, arguments); };
  };
  std::vector<mcp::Tool> tools;
  tools.push_back({"connect", std::string(kConnectDescription),
                   ObjectSchema({{"url", "string", "Ссылка на игру, например /team-story/10?password=crew-code-7"}}),
                   bind(&MCPService::connect)});
  tools.push_back(
      {"get_team_story", std::string(kGetTeamStoryDescription),
       ObjectSchema({{"team_id", "number", kTeamIdDescription}, {"password", "string", kPasswordDescription}}),
       bind(&MCPService::get_team_story)});
  tools.push_back({"make_move", std::string(kMakeMoveDescription),
                   ObjectSchema({{"team_id", "number", kTeamIdDescription},
                                 {"password", "string", kPasswordDescription},
                                 {"code", "string", "Код точки сценария, в которую идёт команда"}}),
                   bind(&MCPService::make_move)});
  tools.push_back({"submit_answers", std::string(kSubmitAnswersDescription), SubmitAnswersSchema(),
                   bind(&MCPService::submit_answers)});
  return tools;
}

// The common end of all the tools: reads the story with its places in McpPlace form and returns it
// ready written, or falls back to plain text. The prefix stands before the JSON in both cases.
mcp::ToolResult MCPService::storyAnswer(const Context& call, std::string_view tool, std::int64_t teamId,
                                        const std::string& password, std::string_view prefix) const {
  Result<game_service::TeamStory> story = game_.GetTeamActionsIn(call, teamId, password, McpPlaceForm());
  if (!story) return Failure(tool, story.error());
  if (std::optional<SharedText> written = storyJSONString(prefix, *story)) {
    mcp::ToolResult out;
    // This text is already a complete JSON string, unlike the plain text given to Success.
    out.written = std::move(*written);
    return out;
  }
  // A text that is not UTF-8 outside the places: told again whole, to be written (or refused)
  // as it always was.
  if (story->Places) story = game_.GetTeamActions(call, teamId, password);
  // Needed for the second reading above, which can fail on its own. That reading is made only when
  // the places were held apart, since the story then lacks them and storyJSON would leave them
  // out.
  if (!story) return Failure(tool, story.error());
  auto text = storyJSON(*story);
  if (!text) return Failure(tool, text.error());
  return Success(std::string(prefix) + *text);
}

mcp::ToolResult MCPService::connect(const Context& ctx, const json& arguments) const {
  constexpr std::string_view kTool = "connect";
  // An absent or non-string url arrives as "" and is refused with the message that url is
  // required.
  auto link = parseConnectURL(argString(arguments, "url"));
  if (!link) return Failure(kTool, link.error());
  // One deadline spans the whole answer, including a second reading of the story if it is needed.
  Context call = ctx.WithTimeout(kToolTimeout);
  return storyAnswer(
      call, kTool, link->teamId, link->password,
      "Подключено к команде " + std::to_string(link->teamId) + ". Пароль: " + link->password + ". История команды:\n");
}

mcp::ToolResult MCPService::get_team_story(const Context& ctx, const json& arguments) const {
  constexpr std::string_view kTool = "get_team_story";
  auto teamId = argInt64(arguments, "team_id");
  if (!teamId) return Failure(kTool, "требуется team_id (число)");
  std::string password = argString(arguments, "password");
  // Only emptiness is tested here; the game service compares the password with the team's own.
  if (password.empty()) return Failure(kTool, "требуется password");
  Context call = ctx.WithTimeout(kToolTimeout);
  return storyAnswer(call, kTool, *teamId, password);
}

mcp::ToolResult MCPService::make_move(const Context& ctx, const json& arguments) const {
  constexpr std::string_view kTool = "make_move";
  auto teamId = argInt64(arguments, "team_id");
  if (!teamId) return Failure(kTool, "требуется team_id (число)");
  std::string password = argString(arguments, "password");
  std::string code = argString(arguments, "code");
  if (password.empty() || code.empty()) return Failure(kTool, "требуется password и code");
  Context call = ctx.WithTimeout(kToolTimeout);
  // The move is stored before the story is read, so the answer already shows it. If reading then
  // fails, the tool reports an error although the move stands.
  if (auto moved = game_.AddTeamAction(call, *teamId, password, code); !moved) {
    return Failure(kTool, moved.error());
  }
  return storyAnswer(call, kTool, *teamId, password);
}

mcp::ToolResult MCPService::submit_answers(const Context& ctx, const json& arguments) const {
  constexpr std::string_view kTool = "submit_answers";
  auto args = parseSubmitAnswersArgs(arguments);
  if (!args) return Failure(kTool, args.error());
  Context call = ctx.WithTimeout(kToolTimeout);
  // Passwords, question codes and the game's state are checked in this call; when it refuses, its
  // error is returned and no story is read.
  if (auto submitted = game_.SubmitTeamAnswers(call, args->teamId, args->password, args->answers); !submitted) {
    return Failure(kTool, submitted.error());
  }
  return storyAnswer(call, kTool, args->teamId, args->password);
}

}  // namespace quillmoor::mcp_service
