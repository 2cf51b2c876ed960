/*
 * Turns a set of protobuf file descriptors into the text of an OpenAPI 2.0 JSON document. Render
 * hands the set to a fresh Renderer, whose Run builds a descriptor pool, finds the file with the
 * document option, checks that option and renders the services of that file. Rendering a method
 * stores its operation under path and verb, and adds the schemas it reaches to a shared table of
 * definitions that the operations point to by name. Run joins these tables into the document last,
 * so a failure on the way returns an error and no partial text. AddPaths is a separate later step
 * that works on the finished text.
 */
#include "proto/openapi_gen/openapi_gen.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "google/api/annotations.pb.h"
#include "quillmoor/openapi/options.pb.h"

namespace quillmoor::openapi_gen {
namespace {

namespace pb = google::protobuf;
namespace opt = ::quillmoor::openapi;
// Member order is part of the output: keep insertion order.
using Json = nlohmann::ordered_json;

// Verbs in the order they appear inside one path item.
constexpr std::array<std::string_view, 5> kVerbs = {"get", "delete", "post", "put", "patch"};

// Gathers what the descriptor pool reports while it builds files, since the pool itself answers a
// failed lookup with null. BuildPool puts the gathered text into its own error.
class PoolErrors : public pb::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string& element_name, const pb::Message*, ErrorLocation,
                const std::string& message) override {
    // One bad file can give several reports, so they are joined into a single line: "a.proto: x.Y:
    // first; a.proto: x.Z: second".
    if (!text.empty()) text += "; ";
    text += fmt::format("{}: {}: {}", filename, element_name, message);
  }
  std::string text;
};

Json Ref(const std::string& name) { return Json{{"$ref", "#/definitions/" + name}}; }

// Title and description of a schema, in the member order of the other schema members.
void ApplySchemaTexts(Json& schema, const opt::Schema& texts) {
  // An empty text adds no member. Reading an option that is not set gives an empty message, so
  // callers pass the extension without testing for it first.
  if (!texts.description().empty()) schema["description"] = texts.description();
  if (!texts.title().empty()) schema["title"] = texts.title();
}

// An operation waiting in paths_ until the document is put together. The method name stays with it
// so that a second method on the same route can be reported together with the first.
struct Operation {
  std::string method;  // full method name, for messages
  Json body;
};

// Holds the state of one rendering. The tables grow as methods are rendered and Run moves their
// contents into the document at the end, so an instance serves for a single Run.
class Renderer {
 public:
  Result<std::string> Run(const pb::FileDescriptorSet& set);

 private:
  Result<const pb::FileDescriptor*> BuildPool(const pb::FileDescriptorSet& set);
  Result<void> RenderService(const pb::ServiceDescriptor* service);
  Result<void> RenderMethod(const pb::MethodDescriptor* method);

  // Schema of one value of the field's type (ignores repetition).
  Result<Json> TypeSchema(const pb::FieldDescriptor* field);
  // Schema of the field as a property, with its title and description.
  Result<Json> PropertySchema(const pb::FieldDescriptor* field);
  // Schema with the fields of `message`, less `skip`; the message's own texts.
  Result<Json> ObjectSchema(const pb::Descriptor* message, const std::set<const pb::FieldDescriptor*>& skip);
  // Adds the definition of the message (and all it reaches); returns its name.
  Result<std::string> Define(const pb::Descriptor* message);
  Result<std::string> DefineEnum(const pb::EnumDescriptor* enumeration);
  Result<std::string> ClaimName(const std::string& name, const std::string& full_name);

  Result<void> AddQueryParameters(const pb::Descriptor* message, const std::string& prefix,
                                  const std::set<const pb::FieldDescriptor*>& skip,
                                  std::vector<const pb::Descriptor*>& stack, Json& parameters);
  Result<Json> ScalarParameter(const pb::FieldDescriptor* field, const std::string& name, std::string_view in,
                               bool required);

  // The pool reads from the database and reports to pool_errors_, both by raw pointer. Members are
  // destroyed in reverse order, so declaring the pool after these two makes it go first.
  std::unique_ptr<pb::SimpleDescriptorDatabase> database_;
  PoolErrors pool_errors_;  // the pool reports to it for as long as it lives
  std::unique_ptr<pb::DescriptorPool> pool_;
  opt::Document document_;
  // Names of the defined security schemes. Run fills it before it renders the services, because
  // RenderMethod refuses a scheme that is not in it.
  std::set<std::string> schemes_;
  // Path, then one operation per verb of kVerbs.
  std::map<std::string, std::array<std::optional<Operation>, kVerbs.size()>> paths_;
  // Sorted by name, so the order in the output does not depend on which method reached a type
  // first. An entry may be an empty placeholder while its message is still being rendered.
  std::map<std::string, Json> definitions_;
  std::map<std::string, std::string> definition_owners_;  // definition name -> full name
};

// "brindle.quillmoor_server.User" -> "quillmoor_serverUser", "google.rpc.Status" -> "rpcStatus":
// the last package component followed by the (possibly nested) type name without dots.
std::string DefinitionName(const pb::FileDescriptor* file, const std::string& full_name) {
  const std::string& package = file->package();
  // For "google.rpc.Status" the package is "google.rpc", so last is "rpc" and local is "Status". A
  // nested "a.b.Outer.Inner" gives "bOuterInner". Without a package, last is empty and the name is
  // the full name less its dots.
  const std::size_t dot = package.rfind('.');
  std::string last = dot == std::string::npos ? package : package.substr(dot + 1);
  std::string local = package.empty() ? full_name : full_name.substr(package.size() + 1);
  std::erase(local, '.');
  return last + local;
}

bool IsTimestamp(const pb::Descriptor* d) { return d->full_name() == "google.protobuf.Timestamp"; }
bool IsDuration(const pb::Descriptor* d) { return d->full_name() == "google.protobuf.Duration"; }
bool IsAny(const pb::Descriptor* d) { return d->full_name() == "google.protobuf.Any"; }

// Loads the files into a database, lets the pool build descriptors from it, and returns the file
// that carries the document option. The result belongs to pool_ and is valid as long as the pool
// is.
Result<const pb::FileDescriptor*> Renderer::BuildPool(const pb::FileDescriptorSet& set) {
  database_ = std::make_unique<pb::SimpleDescriptorDatabase>();
  for (const auto& file : set.file()) {
    if (!database_->Add(file)) {
      return Fail(fmt::format("descriptor set: cannot add file {}", file.name()));
    }
  }
  // The pool fetches a file and its imports from the database by name when they are asked for, so
  // the files need not be added to it in order of dependency.
  pool_ = std::make_unique<pb::DescriptorPool>(database_.get(), &pool_errors_);
  const pb::FileDescriptor* found = nullptr;
  for (const auto& proto : set.file()) {
    // The loop goes on after the option is found. This builds the remaining files too, so a broken
    // one is reported, and it lets a second file with the option be noticed.
    const pb::FileDescriptor* file = pool_->FindFileByName(proto.name());
    if (file == nullptr) {
      return Fail(fmt::format("descriptor set: cannot build {}: {}", proto.name(), pool_errors_.text));
    }
    if (!file->options().HasExtension(opt::document)) continue;
    if (found != nullptr) {
      return Fail(
          fmt::format("both {} and {} carry the quillmoor.openapi.document option", found->name(), file->name()));
    }
    found = file;
  }
  if (found == nullptr) {
    return Fail("no file of the descriptor set carries the quillmoor.openapi.document option");
  }
  return found;
}

// Dropping the leading package components can make two types share a name: "a.v1.User" and
// "b.v1.User" both become "v1User". The first full name to claim a name keeps it; the same type
// may claim it again, while another type is an error rather than a silent overwrite.
Result<std::string> Renderer::ClaimName(const std::string& name, const std::string& full_name) {
  auto [it, inserted] = definition_owners_.emplace(name, full_name);
  if (!inserted && it->second != full_name) {
    return Fail(fmt::format("definition name {} stands for both {} and {}", name, it->second, full_name));
  }
  return name;
}

Result<std::string> Renderer::DefineEnum(const pb::EnumDescriptor* enumeration) {
  auto name = ClaimName(DefinitionName(enumeration->file(), enumeration->full_name()), enumeration->full_name());
  if (!name) return name;
  // ClaimName has passed, so a definition already present under this name belongs to this same
  // enum and can be reused.
  if (definitions_.contains(*name)) return name;
  Json values = Json::array();
  // The JSON form of an enum value is its name, so the schema lists names and leaves out the
  // numbers.
  for (int i = 0; i < enumeration->value_count(); ++i) values.push_back(enumeration->value(i)->name());
  Json schema;
  schema["type"] = "string";
  schema["enum"] = std::move(values);
  // The first declared value is what a field without an explicit default holds. Index 0 exists
  // because the pool does not build an enum without values.
  schema["default"] = enumeration->value(0)->name();
  definitions_[*name] = std::move(schema);
  return name;
}

// Works depth first: ObjectSchema asks TypeSchema for the fields, and that calls Define again for
// message fields. The early return for a known name both saves work and ends cycles. For a message
// Node with a field of type Node, the inner call finds the placeholder and returns the name, and
// the field becomes a reference to the definition still being built.
Result<std::string> Renderer::Define(const pb::Descriptor* message) {
  auto name = ClaimName(DefinitionName(message->file(), message->full_name()), message->full_name());
  if (!name) return name;
  if (definitions_.contains(*name)) return name;
  if (IsAny(message)) {
    // The JSON form of Any: the type URL beside the members of the packed message.
    Json schema;
    schema["type"] = "object";
    schema["properties"] = Json{{"@type", Json{{"type", "string"}}}};
    // An empty schema accepts any value, so the members of the packed message may have any name
    // and type.
    schema["additionalProperties"] = Json::object();
    definitions_[*name] = std::move(schema);
    return name;
  }
  // Placeholder first, so that recursive messages end.
  definitions_[*name] = Json::object();
  auto schema = ObjectSchema(message, {});
  // The placeholder stays behind on this path, which does no harm: the error travels up to Run,
  // and no document is written.
  if (!schema) return Fail(schema.error());
  definitions_[*name] = std::move(*schema);
  return name;
}

Result<Json> Renderer::ObjectSchema(const pb::Descriptor* message, const std::set<const pb::FieldDescriptor*>& skip) {
  Json schema;
  schema["type"] = "object";
  Json properties = Json::object();
  for (int i = 0; i < message->field_count(); ++i) {
    const pb::FieldDescriptor* field = message->field(i);
    // The skip set holds fields that RenderMethod has already bound to the path, so that they do
    // not appear a second time in the body.
    if (skip.contains(field)) continue;
    auto property = PropertySchema(field);
    if (!property) return property;
    // Json keeps insertion order, so the properties come out in the order in which the message
    // declares its fields.
    properties[field->json_name()] = std::move(*property);
  }
  if (!properties.empty()) schema["properties"] = std::move(properties);
  ApplySchemaTexts(schema, message->options().GetExtension(opt::schema));
  return schema;
}

// Maps a field to the schema of its JSON form. Scalars are written in place, while enums and most
// messages are added to definitions_ and returned as a "$ref". ScalarParameter relies on that
// member to tell the two kinds apart.
Result<Json> Renderer::TypeSchema(const pb::FieldDescriptor* field) {
  auto typed = [](std::string_view type, std::string_view format = {}) {
    Json schema;
    schema["type"] = type;
    if (!format.empty()) schema["format"] = format;
    return schema;
  };
  switch (field->type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
      return typed("number", "double");
    case pb::FieldDescriptor::TYPE_FLOAT:
      return typed("number", "float");
    // 64-bit integers travel as JSON strings.
    case pb::FieldDescriptor::TYPE_INT64:
    case pb::FieldDescriptor::TYPE_SINT64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return typed("string", "int64");
    case pb::FieldDescriptor::TYPE_UINT64:
    case pb::FieldDescriptor::TYPE_FIXED64:
      return typed("string", "uint64");
    case pb::FieldDescriptor::TYPE_INT32:
    case pb::FieldDescriptor::TYPE_SINT32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return typed("integer", "int32");
    case pb::FieldDescriptor::TYPE_UINT32:
    case pb::FieldDescriptor::TYPE_FIXED32:
      // A uint32 reaches 4294967295, above the int32 limit of 2147483647, so the wider format is
      // named. It still travels as a JSON number, hence "integer" and not "string".
      return typed("integer", "int64");
    case pb::FieldDescriptor::TYPE_BOOL:
      return typed("boolean");
    case pb::FieldDescriptor::TYPE_STRING:
      return typed("string");
    case pb::FieldDescriptor::TYPE_BYTES:
      // Bytes travel as base64 text, which OpenAPI 2.0 calls the "byte" format.
      return typed("string", "byte");
    case pb::FieldDescriptor::TYPE_ENUM: {
      auto name = DefineEnum(field->enum_type());
      if (!name) return Fail(name.error());
      return Ref(*name);
    }
    case pb::FieldDescriptor::TYPE_MESSAGE: {
      const pb::Descriptor* message = field->message_type();
      // These two have a string as their JSON form, not an object with seconds and nanos, so they
      // are written in place and get no definition. A duration looks like "1.5s", for which no
      // format is given.
      if (IsTimestamp(message)) return typed("string", "date-time");
      if (IsDuration(message)) return typed("string");
      auto name = Define(message);
      if (!name) return Fail(name.error());
      return Ref(*name);
    }
    case pb::FieldDescriptor::TYPE_GROUP:
      break;
  }
  return Fail(fmt::format("field {} has a type that has no JSON form", field->full_name()));
}

Result<Json> Renderer::PropertySchema(const pb::FieldDescriptor* field) {
  Json schema;
  // A map field also counts as repeated, since it is stored as a list of entry messages, so this
  // test must come first; otherwise maps would become arrays. A map from string to int32 gives
  // type "object" with additionalProperties of type "integer", format "int32".
  if (field->is_map()) {
    auto value = TypeSchema(field->message_type()->map_value());
    if (!value) return value;
    schema["type"] = "object";
    schema["additionalProperties"] = std::move(*value);
  } else if (field->is_repeated()) {
    auto item = TypeSchema(field);
    if (!item) return item;
    schema["type"] = "array";
    schema["items"] = std::move(*item);
  } else {
    auto single = TypeSchema(field);
    if (!single) return single;
    schema = std::move(*single);
  }
  ApplySchemaTexts(schema, field->options().GetExtension(opt::property));
  return schema;
}

// A path or query parameter of a scalar field: its type members and, where given, a description.
Result<Json> Renderer::ScalarParameter(const pb::FieldDescriptor* field, const std::string& name, std::string_view in,
                                       bool required) {
  const opt::Schema& texts = field->options().GetExtension(opt::property);
  // A parameter has no title member in OpenAPI 2.0, so a title serves as the description when no
  // description is given.
  const std::string& description = texts.description().empty() ? texts.title() : texts.description();
  Json ordered;
  ordered["name"] = name;
  if (!description.empty()) ordered["description"] = description;
  ordered["in"] = in;
  ordered["required"] = required;
  auto single = TypeSchema(field);
  if (!single) return single;
  // A path or query parameter cannot hold a schema reference in OpenAPI 2.0. An enum is therefore
  // spelled out here with its names and default; a message has no such flat form and is refused.
  // TypeSchema has added the enum to definitions_ all the same.
  if (single->contains("$ref")) {
    const pb::EnumDescriptor* enumeration = field->enum_type();
    if (enumeration == nullptr) {
      return Fail(fmt::format("field {} is a message and cannot be a {} parameter", field->full_name(), in));
    }
    Json values = Json::array();
    for (int i = 0; i < enumeration->value_count(); ++i) values.push_back(enumeration->value(i)->name());
    single = Json{{"type", "string"}, {"enum", values}, {"default", enumeration->value(0)->name()}};
  }
  if (field->is_repeated()) {
    ordered["type"] = "array";
    ordered["items"] = std::move(*single);
    // The key is repeated for each value, as in "?tag=a&tag=b". Path fields do not come here,
    // because RenderMethod refuses repeated ones.
    ordered["collectionFormat"] = "multi";
  } else {
    // Copies type, format, enum and default as far as they are present, after the members set
    // above, since a parameter carries them directly and not under a schema.
    for (auto& [key, value] : single->items()) ordered[key] = value;
  }
  return ordered;
}

// Adds a parameter for each field that is not skipped, going down into nested messages. With a
// field filter whose message has a field page_size, the recursive call gets the prefix "filter."
// and adds "filter.pageSize". The stack holds the messages now open, from the request message
// inward, and the caller must put the request message on it first.
Result<void> Renderer::AddQueryParameters(const pb::Descriptor* message, const std::string& prefix,
                                          const std::set<const pb::FieldDescriptor*>& skip,
                                          std::vector<const pb::Descriptor*>& stack, Json& parameters) {
  for (int i = 0; i < message->field_count(); ++i) {
    const pb::FieldDescriptor* field = message->field(i);
    if (skip.contains(field)) continue;
    std::string name = prefix + field->json_name();
    if (field->is_map()) {
      return Fail(fmt::format("map field {} cannot be a query parameter", field->full_name()));
    }
    const pb::Descriptor* nested = field->message_type();
    // Timestamps and durations are messages that travel as one string, so they are treated as
    // scalars and not flattened.
    if (nested != nullptr && !IsTimestamp(nested) && !IsDuration(nested)) {
      if (field->is_repeated()) {
        return Fail(fmt::format("repeated message field {} cannot be a query parameter", field->full_name()));
      }
      // Nested messages are flattened into dotted names; a recursive one ends at its repeat.
      if (std::find(stack.begin(), stack.end(), nested) != stack.end()) continue;
      stack.push_back(nested);
      // The skip set names fields of the request message itself, so nested levels get an empty
      // one.
      auto added = AddQueryParameters(nested, name + ".", {}, stack, parameters);
      // Taking the message off again limits the check to the current branch: two sibling fields of
      // the same message type are both flattened, and only a message inside itself is cut.
      stack.pop_back();
      if (!added) return added;
      continue;
    }
    auto parameter = ScalarParameter(field, name, "query", false);
    if (!parameter) return Fail(parameter.error());
    parameters.push_back(std::move(*parameter));
  }
  return {};
}

// Renders one unary method into paths_. It first refuses what it cannot express, then translates
// the path and notes the fields bound there, because the body and the query take their fields from
// what the path leaves over.
Result<void> Renderer::RenderMethod(const pb::MethodDescriptor* method) {
  const std::string& full = method->full_name();
  if (method->client_streaming() || method->server_streaming()) {
    return Fail(fmt::format("method {} streams; only unary methods can be rendered", full));
  }
  if (!method->options().HasExtension(google::api::http)) {
    return Fail(fmt::format("method {} has no google.api.http rule", full));
  }
  const opt::Operation& options = method->options().GetExtension(opt::operation);
  // A method without the operation option reads as one with an empty summary, so this test covers
  // both cases.
  if (options.summary().empty()) {
    return Fail(fmt::format("method {} has no summary in its quillmoor.openapi.operation option", full));
  }
  const google::api::HttpRule& rule = method->options().GetExtension(google::api::http);
  if (rule.additional_bindings_size() > 0 || !rule.response_body().empty()) {
    return Fail(fmt::format("method {}: additional_bindings and response_body are not supported", full));
  }
  std::string_view verb;
  std::string template_text;
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet:
      verb = "get";
      template_text = rule.get();
      break;
    case google::api::HttpRule::kPut:
      verb = "put";
      template_text = rule.put();
      break;
    case google::api::HttpRule::kPost:
      verb = "post";
      template_text = rule.post();
      break;
    case google::api::HttpRule::kDelete:
      verb = "delete";
      template_text = rule.delete_();
      break;
    case google::api::HttpRule::kPatch:
      verb = "patch";
      template_text = rule.patch();
      break;
    // Reached both by a rule without a pattern and by one with a custom verb.
    default:
      return Fail(fmt::format("method {}: the http rule has no get, put, post, delete or patch path", full));
  }

  const pb::Descriptor* input = method->input_type();
  // Path template: "{field}" and "{field=pattern}" become "{jsonName}".
  std::string path;
  // Kept in the order of the template, which is also the order of the path parameters in the
  // output. The set made from it below is ordered by pointer and serves for lookup only.
  std::vector<const pb::FieldDescriptor*> path_fields;
  for (std::size_t i = 0; i < template_text.size();) {
    if (template_text[i] != '{') {
      path += template_text[i++];
      continue;
    }
    std::size_t close = template_text.find('}', i);
    if (close == std::string::npos) {
      return Fail(fmt::format("method {}: unterminated variable in path {}", full, template_text));
    }
    std::string variable = template_text.substr(i + 1, close - i - 1);
    variable = variable.substr(0, variable.find('='));
    // Looks up a single field name in the request message, so a dotted variable such as
    // "{user.id}" finds nothing and is an error.
    const pb::FieldDescriptor* field = input->FindFieldByName(variable);
    if (field == nullptr) {
      return Fail(fmt::format("method {}: path variable {} is no field of {}", full, variable, input->full_name()));
    }
    if (field->is_repeated() || (field->message_type() != nullptr && !IsTimestamp(field->message_type()))) {
      return Fail(fmt::format("method {}: path variable {} is not a single scalar field", full, variable));
    }
    path_fields.push_back(field);
    // The same JSON name is given to the path parameter below, so that the two match:
    // "/v1/users/{user_id}" becomes "/v1/users/{userId}" with a parameter "userId".
    path += "{" + field->json_name() + "}";
    i = close + 1;
  }

  Json operation;
  operation["summary"] = options.summary();
  if (!options.description().empty()) operation["description"] = options.description();
  operation["operationId"] = method->service()->name() + "_" + method->name();

  auto output = Define(method->output_type());
  if (!output) return Fail(output.error());
  Json responses;
  responses["200"] = Json{{"description", document_.responses().success_description()}, {"schema", Ref(*output)}};
  const opt::Response& error = document_.responses().error();
  Json error_response{{"description", error.description()}};
  if (!error.schema().empty()) {
    // The option gives a full message name. It may come from any file of the set, not just the one
    // with the services.
    const pb::Descriptor* status = pool_->FindMessageTypeByName(error.schema());
    if (status == nullptr) {
      return Fail(fmt::format("error response schema {} is no message of the descriptor set", error.schema()));
    }
    auto name = Define(status);
    if (!name) return Fail(name.error());
    error_response["schema"] = Ref(*name);
  }
  responses["default"] = std::move(error_response);
  operation["responses"] = std::move(responses);

  Json parameters = Json::array();
  std::set<const pb::FieldDescriptor*> bound(path_fields.begin(), path_fields.end());
  for (const pb::FieldDescriptor* field : path_fields) {
    auto parameter = ScalarParameter(field, field->json_name(), "path", true);
    if (!parameter) return Fail(parameter.error());
    parameters.push_back(std::move(*parameter));
  }
  // A copy, because a body field is added to it below while bound must go on meaning the path
  // fields.
  std::set<const pb::FieldDescriptor*> query_skip = bound;
  // The body rule decides where the remaining fields go. With "*" they all form the body and there
  // is no query; with a field name that field is the body and the others go to the query; with no
  // body they all go to the query.
  if (rule.body() == "*") {
    Json schema;
    // With no path fields the body is the whole message, so its shared definition fits. Otherwise
    // the body lacks the bound fields and no longer equals that definition, so its schema is
    // written in place.
    if (bound.empty()) {
      auto name = Define(input);
      if (!name) return Fail(name.error());
      schema = Ref(*name);
    } else {
      auto object = ObjectSchema(input, bound);
      if (!object) return Fail(object.error());
      schema = std::move(*object);
    }
    parameters.push_back(Json{{"name", "body"}, {"in", "body"}, {"required", true}, {"schema", std::move(schema)}});
  } else if (!rule.body().empty()) {
    const pb::FieldDescriptor* field = input->FindFieldByName(rule.body());
    // A field already taken from the path cannot be the body as well.
    if (field == nullptr || bound.contains(field)) {
      return Fail(fmt::format("method {}: body {} is no free field of {}", full, rule.body(), input->full_name()));
    }
    auto schema = PropertySchema(field);
    if (!schema) return Fail(schema.error());
    parameters.push_back(
        Json{{"name", field->json_name()}, {"in", "body"}, {"required", true}, {"schema", std::move(*schema)}});
    // Without this the body field would be offered a second time as a query parameter.
    query_skip.insert(field);
  }
  if (rule.body() != "*") {
    std::vector<const pb::Descriptor*> stack{input};
    auto added = AddQueryParameters(input, "", query_skip, stack, parameters);
    if (!added) return added;
  }
  if (!parameters.empty()) operation["parameters"] = std::move(parameters);

  Json tags = Json::array();
  for (const auto& tag : options.tags()) tags.push_back(tag);
  if (tags.empty()) tags.push_back(method->service()->name());
  operation["tags"] = std::move(tags);

  // Tests for presence, not content: an option that is present but lists no requirements writes an
  // empty array, which in OpenAPI 2.0 lifts the top-level security for this operation. An absent
  // option writes nothing, and the top-level security applies.
  if (options.has_security()) {
    Json security = Json::array();
    for (const auto& requirement : options.security().requirements()) {
      Json entry = Json::object();
      for (const auto& scheme : requirement.schemes()) {
        if (!schemes_.contains(scheme)) {
          return Fail(fmt::format("method {}: security scheme {} is not defined", full, scheme));
        }
        // The array is the list of scopes, which is empty for basic and API key schemes. Schemes
        // within one entry are needed together, while separate entries are alternatives.
        entry[scheme] = Json::array();
      }
      security.push_back(std::move(entry));
    }
    operation["security"] = std::move(security);
  }

  // The switch above sets verb to one of the five names in kVerbs, so the search succeeds and the
  // slot is in range: "post" gives 2.
  std::size_t slot = static_cast<std::size_t>(std::find(kVerbs.begin(), kVerbs.end(), verb) - kVerbs.begin());
  // Makes the path with five empty slots on first use. The key is the translated path, so
  // templates that differ only in a pattern, such as "{id}" and "{id=*}", meet in the same slot
  // and are reported.
  auto& item = paths_[path][slot];
  if (item) {
    return Fail(fmt::format("methods {} and {} both serve {} {}", item->method, full, verb, path));
  }
  item = Operation{full, std::move(operation)};
  return {};
}

Result<void> Renderer::RenderService(const pb::ServiceDescriptor* service) {
  for (int i = 0; i < service->method_count(); ++i) {
    auto rendered = RenderMethod(service->method(i));
    if (!rendered) return rendered;
  }
  return {};
}

// The order matters: the pool must exist before the option is read, document_ and schemes_ must be
// filled before the services are rendered, and the tables are moved into the document only after
// that.
Result<std::string> Renderer::Run(const pb::FileDescriptorSet& set) {
  auto file = BuildPool(set);
  if (!file) return Fail(file.error());
  document_ = (*file)->options().GetExtension(opt::document);
  if (document_.info().title().empty() || document_.info().version().empty()) {
    return Fail("the quillmoor.openapi.document option needs info.title and info.version");
  }
  if (document_.responses().success_description().empty() || document_.responses().error().description().empty()) {
    return Fail("the quillmoor.openapi.document option needs both response descriptions");
  }

  // Protobuf maps iterate in no fixed order: sort the schemes by name.
  std::map<std::string, opt::SecurityScheme> schemes(document_.security_definitions().begin(),
                                                     document_.security_definitions().end());
  Json security_definitions = Json::object();
  for (const auto& [name, scheme] : schemes) {
    Json entry;
    switch (scheme.type()) {
      case opt::SecurityScheme::TYPE_BASIC:
        entry["type"] = "basic";
        break;
      case opt::SecurityScheme::TYPE_API_KEY:
        entry["type"] = "apiKey";
        break;
      default:
        return Fail(fmt::format("security scheme {} has no type", name));
    }
    if (!scheme.description().empty()) entry["description"] = scheme.description();
    if (scheme.type() == opt::SecurityScheme::TYPE_API_KEY) {
      // An API key scheme needs the name and place of the key, while a basic scheme has neither
      // member.
      if (scheme.name().empty() || scheme.in() == opt::SecurityScheme::IN_UNSPECIFIED) {
        return Fail(fmt::format("security scheme {} needs a name and in", name));
      }
      entry["name"] = scheme.name();
      entry["in"] = scheme.in() == opt::SecurityScheme::IN_HEADER ? "header" : "query";
    }
    security_definitions[name] = std::move(entry);
    schemes_.insert(name);
  }
  // Built and checked before the services, though it is written last in the document.
  Json security = Json::array();
  for (const auto& requirement : document_.security()) {
    Json entry = Json::object();
    for (const auto& scheme : requirement.schemes()) {
      if (!schemes_.contains(scheme)) {
        return Fail(fmt::format("top-level security scheme {} is not defined", scheme));
      }
      entry[scheme] = Json::array();
    }
    security.push_back(std::move(entry));
  }

  // Renders the services of this file alone. Other files of the set contribute the messages and
  // enums that its methods reach.
  for (int i = 0; i < (*file)->service_count(); ++i) {
    auto rendered = RenderService((*file)->service(i));
    if (!rendered) return Fail(rendered.error());
  }

  // Members are written in the order they are set from here on, so moving a block changes the
  // bytes of the output.
  Json doc;
  doc["swagger"] = "2.0";
  doc["info"] = Json{{"title", document_.info().title()}, {"version", document_.info().version()}};
  if (document_.tags_size() > 0) {
    Json tags = Json::array();
    for (const auto& tag : document_.tags()) tags.push_back(Json{{"name", tag.name()}});
    doc["tags"] = std::move(tags);
  }
  if (document_.consumes_size() > 0) {
    doc["consumes"] = Json(std::vector<std::string>(document_.consumes().begin(), document_.consumes().end()));
  }
  if (document_.produces_size() > 0) {
    doc["produces"] = Json(std::vector<std::string>(document_.produces().begin(), document_.produces().end()));
  }
  Json paths = Json::object();
  // The map yields the paths sorted by text and the inner loop follows kVerbs, so the result does
  // not depend on the order of the methods. The bodies are moved out, which leaves paths_ spent.
  for (auto& [path, operations] : paths_) {
    Json item;
    for (std::size_t i = 0; i < kVerbs.size(); ++i) {
      if (operations[i]) item[std::string(kVerbs[i])] = std::move(operations[i]->body);
    }
    paths[path] = std::move(item);
  }
  doc["paths"] = std::move(paths);
  Json definitions = Json::object();
  for (auto& [name, schema] : definitions_) definitions[name] = std::move(schema);
  doc["definitions"] = std::move(definitions);
  if (!schemes_.empty()) doc["securityDefinitions"] = std::move(security_definitions);
  if (!security.empty()) doc["security"] = std::move(security);

  try {
    // dump throws on a string that is not valid UTF-8. The exception is turned into an error here,
    // so callers have a single way of failing to handle.
    return doc.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return Fail(fmt::format("cannot write the document: {}", e.what()));
  }
}

}  // namespace

Result<std::string> Render(const google::protobuf::FileDescriptorSet& set) {
  // A new Renderer for each call keeps definitions, routes and claimed names of one set out of the
  // next.
  Renderer renderer;
  return renderer.Run(set);
}

// Parses both texts, appends the extra paths and writes the result anew. Since Json keeps member
// order, the document's own members stay where they were, and the new paths follow in the order of
// extra without being sorted in.
Result<std::string> AddPaths(const std::string& document, const std::string& extra) {
  Json more = Json::parse(extra, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, unreadable text gives a discarded value that is no object, so this test
  // also catches syntax errors. It must come before the member access. Other members of extra are
  // ignored.
  if (!more.is_object() || !more.contains("paths") || !more["paths"].is_object()) {
    return Fail("the extra paths are no JSON object with \"paths\"");
  }
  Json doc = Json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("paths")) return Fail("the document has no paths");
  for (auto& [path, item] : more["paths"].items()) {
    // The comparison is by exact text and covers the whole path item: an extra "post" on a path
    // that already has a "get" is refused, not merged.
    if (doc["paths"].contains(path)) return Fail("the extra paths repeat " + path);
    doc["paths"][path] = item;
  }
  return doc.dump(2) + "\n";
}

}  // namespace quillmoor::openapi_gen
