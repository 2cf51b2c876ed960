// The REST route table, built once at start-up from the google.api.http rules of a compiled
// service descriptor and then only read, by every I/O thread at once, without locks.
//
//   "GET /api/users/7" ─► Find ─► Route{GetUserById, body none} + {"id" = "7"}
//
// A template is "/" followed by segments: literals, "*", a final "**", and variables "{field}"
// (one segment) or "{field=...}" over such segments. Of two templates of one verb that match a
// path, the method declared later wins.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors.h"

namespace quillmoor::front {

struct PathTemplate {
  enum class Kind { kLiteral, kOne, kRest };  // "lit", "*" (one segment), "**" (the rest)
  struct Segment {
    Kind kind;
    std::string literal;
  };
  struct Variable {
    std::string field_path;  // "id", as written in the template
    std::size_t first;       // index of its first segment
    std::size_t count;       // number of segments; 0 for a final "**"
  };
  std::vector<Segment> segments;
  std::vector<Variable> variables;

  static Result<PathTemplate> Parse(std::string_view text);
};

struct Route {
  std::string verb;         // "GET"
  std::string pattern;      // the template as written
  std::string full_method;  // "/brindle.quillmoor_server.QuillmoorServer/Ping"
  const google::protobuf::MethodDescriptor* method = nullptr;
  PathTemplate path;
  std::vector<const google::protobuf::FieldDescriptor*> variable_fields;  // one per variable
  bool body_all = false;  // body "*": the JSON body is the request message
  // Body none and the request has fields that the path does not bind: they come from the query.
  bool query_parameters = false;
  std::size_t order = 0;  // declaration order, the later one wins
};

class RouteTable {
 public:
  struct Match {
    const Route* route = nullptr;
    std::vector<std::string> values;  // decoded value of each variable of the route
  };

  // Reads the rule (and its additional bindings) of every method of service. A method without
  // a rule has no route; a rule this front cannot serve is an error.
  static Result<RouteTable> FromService(const google::protobuf::ServiceDescriptor* service);

  // The route for method and raw path. Errors carry their gRPC code: NotFound "Not Found" when
  // no template matches, Unimplemented "Method Not Allowed" when only other verbs match,
  // InvalidArgument for a path that cannot be parsed.
  Result<Match> Find(std::string_view method, std::string_view raw_path) const;

  const std::vector<Route>& Routes() const { return routes_; }

 private:
  std::vector<Route> routes_;  // in declaration order
};

}  // namespace quillmoor::front
