/*
 * Keeps messages in memory, in one list per recipient name, behind a tool that appends to them. A
 * call checks its fields, builds one message, and either delivers it to the named box or copies it
 * to each name in a snapshot of the boxes. The store does its own locking, so calls may run at the
 * same time.
 */
#include "cadrel-kit/tools/send_message.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "cadrel-kit/tools/tool_support.hpp"

namespace cadrel {

class MailboxStore {
 public:
  // Returns a copy so that a broadcast can go on to deliver without holding the lock; deliver()
  // takes the same mutex exclusively and would block against a shared lock held by its own thread.
  std::vector<std::string> names() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, messages] : boxes_) out.push_back(name);
    return out;
  }
  void deliver(MailboxMessage message) {
    std::unique_lock lock(mutex_);
    // Creates the box on first delivery. The lookup must come before the move below, which empties
    // message.to.
    auto& box = boxes_[message.to];
    box.push_back(std::move(message));
  }
  // Looks up with find, so asking about an unknown name does not create a box that broadcasts
  // would then reach.
  std::vector<MailboxMessage> messages(const std::string& name) const {
    std::shared_lock lock(mutex_);
    auto it = boxes_.find(name);
    return it == boxes_.end() ? std::vector<MailboxMessage>{} : it->second;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::vector<MailboxMessage>> boxes_;
};

namespace {

class SendMessage final : public FixedTool {
 public:
  explicit SendMessage(std::shared_ptr<MailboxStore> store)
      : FixedTool("SendMessage",
                  "Send a message to another agent or teammate. Supports plain text and structured "
                  "protocol messages.",
                  false, true,
                  object_schema(
                      {{"to", parameter("string",
                                        "Recipient agent name or ID. Use \"*\" for broadcast.")},
                       {"content", parameter("string", "Message content")},
                       {"type", parameter("string", "Message type (default: text)",
                                          {"text", "shutdown_request", "shutdown_response",
                                           "plan_approval_response"})}},
                      {"to", "content"})),
        store_(std::move(store)) {}

  ToolOutcome call(const Json& input, const ToolContext& context) const override {
    auto to = string_field(input, "to");
    if (!to) return std::unexpected(ToolError::invalid_input("Missing 'to'"));
    auto content = string_field(input, "content");
    if (!content) return std::unexpected(ToolError::invalid_input("Missing 'content'"));
    // Built once before the branch, so all copies of a broadcast carry the same timestamp. A type
    // that is absent or not a string becomes "text"; any other string is kept, even one the schema
    // does not list.
    MailboxMessage message{.from = "self",
                           .to = *to,
                           .content = std::move(*content),
                           .timestamp = rfc3339_now(),
                           .type = string_field(input, "type").value_or("text")};
    // "*" is never delivered to as a name, so no box called "*" comes into being.
    if (*to != "*") {
      store_->deliver(std::move(message));
      return ToolResult::text("Message sent to " + *to);
    }
    // The names as they stand now; a mailbox made meanwhile gets no copy.
    for (auto& name : store_->names()) {
      // Checked between copies; those already delivered stay.
      if (context.abort.stop_requested()) break;
      MailboxMessage copy = message;
      copy.to = std::move(name);
      store_->deliver(std::move(copy));
    }
    return ToolResult::text("Message broadcast to all agents");
  }

 private:
  std::shared_ptr<MailboxStore> store_;
};

}  // namespace

std::shared_ptr<Tool> make_send_message_tool(std::shared_ptr<MailboxStore>* store) {
  auto own = std::make_shared<MailboxStore>();
  // Shares ownership before the pointer is moved into the tool, so the caller's handle stays valid
  // even after the tool is gone.
  if (store) *store = own;
  return std::make_shared<SendMessage>(std::move(own));
}

std::vector<MailboxMessage> mailbox_messages(const MailboxStore& store, const std::string& name) {
  return store.messages(name);
}

}  // namespace cadrel
