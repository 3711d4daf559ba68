#pragma once

// SendMessage appends a message to a named mailbox of its own store, or a
// copy to every existing mailbox for "*". Nothing else reads the mailboxes.

#include <memory>
#include <string>
#include <vector>

#include "cadrel-kit/types/tool.hpp"

namespace cadrel {

struct MailboxMessage {
  std::string from;  // always "self"
  std::string to;
  std::string content;
  std::string timestamp;
  std::string type;
  bool operator==(const MailboxMessage&) const = default;
};

class MailboxStore;

// The tool with a new empty store; `store`, when given, receives a handle
// to it (for tests).
std::shared_ptr<Tool> make_send_message_tool(std::shared_ptr<MailboxStore>* store = nullptr);

// The messages delivered to a name, in order.
std::vector<MailboxMessage> mailbox_messages(const MailboxStore& store, const std::string& name);

}  // namespace cadrel
