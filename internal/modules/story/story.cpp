/*
 * Converts stories between JSON and the value types: a Reader walks a parsed nlohmann document
 * into a Story, and two writers go the other way. ToJson builds an ordered tree, while Writer
 * appends compact text straight to a string for the Append functions. The two have to agree on
 * member order and on which empty members are left out, so a change to one needs the same change
 * in the other. Serialize uses the direct text and falls back to the tree when a string is
 * rejected, to obtain an error message. Readers signal trouble with a bool and a stored message,
 * which becomes a Result at the top.
 */
#include "internal/modules/story/story.h"

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/text.h"

namespace quillmoor::story {

namespace {

// Reads one JSON document into story values, keeping the path to the member being read so
// that an error can name it ("places[2].doors[0].code").
template <typename Json>
class Reader {
 public:
  // A false from any helper means Mismatch has already filled error_, so the failure paths here
  // need only wrap it. A null document gives a default Story, while an array at the top fails with
  // "story: document: expected an object, got array".
  Result<Story> ReadStory(const Json& j) {
    Story s;
    if (!Object(j)) return Failure();
    if (j.is_null()) return s;
    if (const Json* v = Member(j, "introduction"); v && !v->is_null()) {
      if (!Object(*v)) return Failure();
      auto& intro = s.Introduction.emplace();
      if (!Str(*v, "text", intro.Text) || !Str(*v, "audio", intro.Audio)) return Failure();
      Pop();
    }
    if (!List(j, "places", s.Places, &Reader::ReadPlace)) return Failure();
    if (!List(j, "questions", s.Questions, &Reader::ReadQuestion)) return Failure();
    return s;
  }

 private:
  struct Segment {
    std::string_view key;  // empty for an array element
    std::size_t index = 0;
  };

  // The && chain stops at the first bad member in this order, not in document order: if both
  // "hidden" and "code" have the wrong type, the error names "code".
  bool ReadPlace(const Json& j, Place& p) {
    return Str(j, "code", p.Code) && Str(j, "name", p.Name) && Str(j, "text", p.Text) && Str(j, "image", p.Image) &&
           Bool(j, "hidden", p.Hidden) && List(j, "applications", p.Applications, &Reader::ReadApplication) &&
           List(j, "doors", p.Doors, &Reader::ReadDoor) && List(j, "keys", p.Keys, &Reader::ReadKey);
  }
  bool ReadApplication(const Json& j, Application& a) {
    return Str(j, "name", a.Name) && Str(j, "image", a.Image) && Str(j, "file_type", a.FileType);
  }
  bool ReadDoor(const Json& j, Door& d) {
    return Str(j, "code", d.Code) && Str(j, "name", d.Name) && List(j, "keys", d.Keys, &Reader::ReadKey);
  }
  bool ReadKey(const Json& j, Key& k) { return Str(j, "name", k.Name); }
  bool ReadQuestion(const Json& j, Question& q) {
    return Str(j, "code", q.Code) && Str(j, "text", q.Text) && Str(j, "answer", q.Answer);
  }

  // The member of object j under key, or nullptr; pushes the key onto the path when found.
  const Json* Member(const Json& j, std::string_view key) {
    if (j.is_null()) return nullptr;
    auto it = j.find(key);
    if (it == j.end()) return nullptr;
    path_.push_back({key, 0});
    return &*it;
  }
  void Pop() { path_.pop_back(); }

  bool Object(const Json& j) { return j.is_null() || j.is_object() || Mismatch("an object", j); }

  bool Str(const Json& j, std::string_view key, std::string& out) {
    const Json* v = Member(j, key);
    // A missing member pushed nothing, so there is nothing to pop, and out keeps the value it came
    // with. A null member was pushed, so it falls through to the Pop below, also leaving out
    // untouched.
    if (!v) return true;
    if (v->is_string()) {
      out = v->template get_ref<const std::string&>();
    } else if (!v->is_null()) {
      // Returns without popping: the path has to still end in this member when Mismatch turns it
      // into text, and reading stops afterwards anyway.
      return Mismatch("a string", *v);
    }
    Pop();
    return true;
  }

  // Accepts only a JSON boolean; 0, 1 or "true" is a mismatch, with no conversion.
  bool Bool(const Json& j, std::string_view key, bool& out) {
    const Json* v = Member(j, key);
    if (!v) return true;
    if (v->is_boolean()) {
      out = v->template get<bool>();
    } else if (!v->is_null()) {
      return Mismatch("a boolean", *v);
    }
    Pop();
    return true;
  }

  // A list member: missing, null and [] are empty; a null element is an empty element.
  template <typename T>
  bool List(const Json& j, std::string_view key, std::vector<T>& out, bool (Reader::*read)(const Json&, T&)) {
    const Json* v = Member(j, key);
    if (!v) return true;
    if (v->is_null()) {
      Pop();
      return true;
    }
    if (!v->is_array()) return Mismatch("an array", *v);
    // Sized once up front, so each element is default-constructed and then filled in place. A
    // member absent from the JSON therefore keeps its default, such as Hidden being false.
    out.resize(v->size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      const Json& e = (*v)[i];
      // The empty key marks this segment as an array position, which Mismatch prints as [i]
      // instead of a name.
      path_.push_back({{}, i});
      if (!Object(e) || !(this->*read)(e, out[i])) return false;
      Pop();
    }
    Pop();
    return true;
  }

  // Joins path_ into a location and always returns false, so callers can return its result
  // directly. The segments places, 2, doors, 0, code give "places[2].doors[0].code": an index
  // attaches without a dot, and a key gets one unless it comes first. An empty path means the root
  // value, reported as "document".
  bool Mismatch(std::string_view want, const Json& got) {
    // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on chains of operator+.
    std::string where;
    for (const Segment& s : path_) {
      if (s.key.empty()) {
        where.append("[").append(std::to_string(s.index)).append("]");
      } else {
        if (!where.empty()) where.push_back('.');
        where.append(s.key);
      }
    }
    error_.assign("story: ").append(where.empty() ? std::string_view("document") : std::string_view(where));
    error_.append(": expected ").append(want).append(", got ").append(got.type_name());
    return false;
  }

  std::unexpected<Error> Failure() { return Fail(error_); }

  std::vector<Segment> path_;
  std::string error_;
};

// nlohmann's texts start with "[json.exception.<kind>.<id>] "; the rest is the useful part.
std::string ExceptionText(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    // Skips the two characters of "] " as well, so "[json.exception.parse_error.101] parse error"
    // becomes "parse error". Without a closing bracket the text is kept whole.
    if (const auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  // Copied because the view points into the exception's own buffer, which can be gone once the
  // handler ends.
  return std::string(text);
}

// Shared by the plain and the ordered JSON types, so both follow the same reading rules. Each call
// uses a new Reader, since a failed read leaves its path and error behind.
template <typename Json>
Result<Story> Read(const Json& j) {
  try {
    return Reader<Json>().ReadStory(j);
  } catch (const std::exception& e) {
    return Fail(std::string("story: ").append(ExceptionText(e)));
  }
}

using OJson = nlohmann::ordered_json;

OJson EmptyList(EmptyLists empty_lists) { return empty_lists == EmptyLists::kNull ? OJson(nullptr) : OJson::array(); }

OJson KeysJson(const std::vector<Key>& keys, EmptyLists empty_lists) {
  if (keys.empty()) return EmptyList(empty_lists);
  OJson out = OJson::array();
  // The double braces make a list holding one pair that starts with a string, which nlohmann turns
  // into an object. With single braces the result would be a two-element array.
  for (const Key& k : keys) out.push_back(OJson{{"name", k.Name}});
  return out;
}

OJson PlaceJson(const Place& p, EmptyLists empty_lists) {
  OJson out = OJson::object();
  out["code"] = p.Code;
  out["name"] = p.Name;
  out["text"] = p.Text;
  out["image"] = p.Image;
  out["hidden"] = p.Hidden;
  if (!p.Applications.empty()) {
    // This reference points inside out, whose ordered members sit in a growing vector. Adding
    // another member to out may move them, so the list has to be finished first; the same holds
    // for doors below.
    OJson& apps = out["applications"] = OJson::array();
    for (const Application& a : p.Applications) {
      OJson app = OJson::object();
      app["name"] = a.Name;
      app["image"] = a.Image;
      if (!a.FileType.empty()) app["file_type"] = a.FileType;
      apps.push_back(std::move(app));
    }
  }
  if (p.Doors.empty()) {
    out["doors"] = EmptyList(empty_lists);
  } else {
    OJson& doors = out["doors"] = OJson::array();
    for (const Door& d : p.Doors) {
      OJson door = OJson::object();
      door["code"] = d.Code;
      door["name"] = d.Name;
      door["keys"] = KeysJson(d.Keys, empty_lists);
      doors.push_back(std::move(door));
    }
  }
  out["keys"] = KeysJson(p.Keys, empty_lists);
  return out;
}

}  // namespace

// Broken syntax makes the parser throw, and the error then says "invalid JSON". Well-formed JSON
// of the wrong shape gets its error from Read, without those words.
Result<Story> Parse(std::string_view json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json.begin(), json.end());
  } catch (const std::exception& e) {
    return Fail(std::string("story: invalid JSON: ").append(ExceptionText(e)));
  }
  return Read(doc);
}

Result<Story> FromJson(const nlohmann::json& json) { return Read(json); }
Result<Story> FromJson(const nlohmann::ordered_json& json) { return Read(json); }

OJson ToJson(const Story& story, EmptyLists empty_lists) {
  OJson out = OJson::object();
  if (story.Introduction) {
    OJson intro = OJson::object();
    intro["text"] = story.Introduction->Text;
    if (!story.Introduction->Audio.empty()) intro["audio"] = story.Introduction->Audio;
    out["introduction"] = std::move(intro);
  }
  if (story.Places.empty()) {
    out["places"] = EmptyList(empty_lists);
  } else {
    OJson& places = out["places"] = OJson::array();
    for (const Place& p : story.Places) places.push_back(PlaceJson(p, empty_lists));
  }
  if (!story.Questions.empty()) {
    OJson& questions = out["questions"] = OJson::array();
    for (const Question& q : story.Questions) {
      OJson question = OJson::object();
      question["code"] = q.Code;
      question["text"] = q.Text;
      question["answer"] = q.Answer;
      questions.push_back(std::move(question));
    }
  }
  return out;
}

namespace {

// The writer behind AppendJson: the members of ToJson in its order; ok_ turns false at the
// first string that is not valid UTF-8.
class Writer {
 public:
  Writer(std::string& out, EmptyLists empty_lists) : out_(&out), empty_(empty_lists) {}
  // With after, the places' list is cut open: out gets the text up to its items, after the rest.
  bool Write(const story::Story& s, std::string* after = nullptr) {
    Object([&] {
      if (s.Introduction) {
        Name("introduction");
        Object([&] {
          Member("text", s.Introduction->Text);
          if (!s.Introduction->Audio.empty()) Member("audio", s.Introduction->Audio);
        });
      }
      Name("places");
      // Redirects output halfway: an empty story leaves {"places":[ in the first string and ]} in
      // the second, and any questions follow the ] there. The brackets are written even under
      // kNull, where an empty list would be null, which is why the caller must supply at least one
      // item.
      if (after) {
        *out_ += '[';
        out_ = after;
        *out_ += ']';
      } else {
        List(s.Places, [&](const Place& p) { PlaceObject(p); });
      }
      // Tested here because List would write [] or null for an empty list, whereas ToJson omits
      // the member altogether. Applications are guarded for the same reason.
      if (!s.Questions.empty()) {
        Name("questions");
        List(s.Questions, [&](const Question& q) {
          Object([&] {
            Member("code", q.Code);
            Member("text", q.Text);
            Member("answer", q.Answer);
          });
        });
      }
    });
    return ok_;
  }
  bool WritePlace(const Place& p) {
    PlaceObject(p);
    return ok_;
  }

 private:
  void PlaceObject(const Place& p) {
    Object([&] {
      Member("code", p.Code);
      Member("name", p.Name);
      Member("text", p.Text);
      Member("image", p.Image);
      Name("hidden");
      *out_ += p.Hidden ? "true" : "false";
      if (!p.Applications.empty()) {
        Name("applications");
        List(p.Applications, [&](const Application& a) {
          Object([&] {
            Member("name", a.Name);
            Member("image", a.Image);
            if (!a.FileType.empty()) Member("file_type", a.FileType);
          });
        });
      }
      Name("doors");
      List(p.Doors, [&](const Door& d) {
        Object([&] {
          Member("code", d.Code);
          Member("name", d.Name);
          Name("keys");
          Keys(d.Keys);
        });
      });
      Name("keys");
      Keys(p.Keys);
    });
  }
  void Keys(const std::vector<Key>& keys) {
    List(keys, [&](const Key& k) { Object([&] { Member("name", k.Name); }); });
  }
  // An object whose members members() writes with Name and Member.
  template <typename Members>
  void Object(Members members) {
    *out_ += '{';
    // first_ belongs to the object being written, so a nested object saves and restores it. When
    // an introduction closes, the outer value is false again and "places" gets its comma.
    const bool outer = first_;
    first_ = true;
    members();
    first_ = outer;
    *out_ += '}';
  }
  // Always written: null (or []) when empty, as EmptyList gives.
  template <typename T, typename Each>
  void List(const std::vector<T>& items, Each each) {
    if (items.empty()) {
      *out_ += empty_ == EmptyLists::kNull ? "null" : "[]";
      return;
    }
    *out_ += '[';
    // Commas between items come from the index, not from first_, which tracks members only.
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) *out_ += ',';
      each(items[i]);
    }
    *out_ += ']';
  }
  // The name goes out without escaping, so it must be a plain literal with no quotes, backslashes
  // or control characters.
  void Name(std::string_view name) {
    if (!first_) *out_ += ',';
    first_ = false;
    *out_ += '"';
    *out_ += name;
    *out_ += "\":";
  }
  void Member(std::string_view name, std::string_view value) {
    Name(name);
    // After the first bad string no more values are appended, but names and brackets still are.
    // The text is then malformed, and the caller has to cut it off.
    if (ok_ && !AppendValidJsonString(*out_, value)) ok_ = false;
  }

  // A pointer rather than a reference, so that Write can switch to the second string partway.
  std::string* out_;
  const EmptyLists empty_;
  bool first_ = true;  // no member yet in the object being written
  bool ok_ = true;
};

}  // namespace

bool AppendJson(std::string& out, const Story& story, EmptyLists empty_lists) {
  // out may already hold the caller's text, so its length is remembered and a failure removes only
  // what this call added.
  const std::size_t start = out.size();
  if (Writer(out, empty_lists).Write(story)) return true;
  out.resize(start);
  return false;
}

bool AppendPlaceJson(std::string& out, const Place& place, EmptyLists empty_lists) {
  const std::size_t start = out.size();
  if (Writer(out, empty_lists).WritePlace(place)) return true;
  out.resize(start);
  return false;
}

bool AppendJsonAround(std::string& before, std::string& after, const Story& head, EmptyLists empty_lists) {
  // Both lengths are taken before writing, because a bad string in the questions is found after
  // both strings have grown.
  const std::size_t start = before.size(), end = after.size();
  if (Writer(before, empty_lists).Write(head, &after)) return true;
  before.resize(start);
  after.resize(end);
  return false;
}

Result<std::string> Serialize(const Story& story, EmptyLists empty_lists) {
  std::string out;
  // A failure here carries no reason. The slower tree is built only then, since nlohmann's dump
  // throws on invalid UTF-8 with a message that can be passed on.
  if (AppendJson(out, story, empty_lists)) return out;
  try {
    // Not valid UTF-8: the tree's dump gives the error.
    return ToJson(story, empty_lists).dump();
  } catch (const std::exception& e) {
    return Fail(std::string("story: ").append(ExceptionText(e)));
  }
}

}  // namespace quillmoor::story
