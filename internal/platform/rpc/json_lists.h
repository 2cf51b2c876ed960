// Lists of an answer that its handler hands over already written as JSON, so that a long answer
// kept written is not mapped into the message and encoded anew on every call. A caller that
// writes answers as JSON of the default form (every field written, MessageToJson with
// emit_unpopulated) offers one on the call's context; a handler that finds it may fill a list
// field here, each item written exactly as MessageToJson writes that message, and leave the
// field empty in the message. The key is a context value, never metadata, so no client can set it.
#pragma once

#include <google/protobuf/descriptor.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/shared_text.h"

namespace quillmoor::rpc {

class JsonLists {
 public:
  // The items of the repeated message field field (of a message that occurs once in the
  // answer), comma-separated, without the brackets.
  void Set(const google::protobuf::FieldDescriptor* field, SharedText items) {
    lists_.emplace_back(field, std::move(items));
  }
  // The items given for field, or nullptr.
  const SharedText* Find(const google::protobuf::FieldDescriptor* field) const {
    for (const auto& [f, items] : lists_) {
      if (f == field) return &items;
    }
    return nullptr;
  }
  bool empty() const { return lists_.empty(); }
  // The bytes of all the items.
  std::size_t Bytes() const {
    std::size_t n = 0;
    for (const auto& [f, items] : lists_) n += items.size();
    return n;
  }

  // ctx for a call whose answer is written with lists.
  static Context Offer(const Context& ctx, std::shared_ptr<JsonLists> lists) {
    return ctx.WithValue(std::string(kKey), std::move(lists));
  }
  // The lists offered to the call, or nullptr.
  static JsonLists* Of(const Context& ctx) {
    const auto* lists = ctx.Value<std::shared_ptr<JsonLists>>(kKey);
    return lists ? lists->get() : nullptr;
  }

 private:
  static constexpr std::string_view kKey = "json-lists";
  std::vector<std::pair<const google::protobuf::FieldDescriptor*, SharedText>> lists_;
};

}  // namespace quillmoor::rpc
