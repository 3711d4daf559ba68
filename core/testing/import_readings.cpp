/*
 * Compares two readings record by record and stops at the first difference, answering only yes or
 * no. Each comparison checks sizes first, then walks both sides in step, so the same records in
 * another order count as different. Optional parts must be present on both sides or absent on both
 * before their contents are read. A field counts only if it is named here, so one added to a
 * record type has to be added to its comparison too. The last function cuts a text into short
 * reads, to feed a reader as a stream would.
 */
#include "core/testing/import_readings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <span>

#include "base/json/compare.hpp"

namespace tarsk::core::import_testing {

namespace {

// Compares the JSON values held in the boxes, not the boxes themselves.
bool same_box(const base::json::JsonBox& a, const base::json::JsonBox& b) {
  return base::json::identical(*a, *b);
}
}  // namespace

bool same_chatgpt_conversation(const ChatGptConversation& a, const ChatGptConversation& b) {
  if (a.id != b.id || a.title != b.title || a.current_node != b.current_node ||
      !same_box(a.create_time, b.create_time) || !same_box(a.update_time, b.update_time) ||
      a.mapping.size() != b.mapping.size())
    return false;
  // Only x is tested against its end; y stays in range because the sizes were found equal above.
  // Entries are paired by position, so the keys are compared as well.
  for (auto x = a.mapping.begin(), y = b.mapping.begin(); x != a.mapping.end(); ++x, ++y) {
    const ChatGptNode& m = x->second;
    const ChatGptNode& n = y->second;
    if (x->first != y->first || m.id != n.id || m.parent != n.parent ||
        m.message.has_value() != n.message.has_value())
      return false;
    // Both nodes lack a message here, since has_value was found equal, so there is nothing more to
    // compare in this pair.
    if (!m.message) continue;
    const ChatGptMessage& p = *m.message;
    const ChatGptMessage& q = *n.message;
    if (p.id != q.id || p.author_role != q.author_role || !same_box(p.create_time, q.create_time) ||
        p.status != q.status || p.visually_hidden != q.visually_hidden ||
        p.user_system_message != q.user_system_message ||
        p.content.has_value() != q.content.has_value())
      return false;
    // The same holds for content: past this line both messages have one, and both may be
    // dereferenced.
    if (!p.content) continue;
    if (p.content->content_type != q.content->content_type || p.content->text != q.content->text ||
        p.content->parts.size() != q.content->parts.size())
      return false;
    // The equal part counts checked just above keep index i valid on both sides.
    for (std::size_t i = 0; i < p.content->parts.size(); ++i)
      if (!same_box(p.content->parts[i], q.content->parts[i])) return false;
  }
  return true;
}

// Conversations and messages are compared by index, tool events by position in their map. Two
// readings with messages m1, m2 and m2, m1 therefore differ, although they hold the same records.
bool same_kelivo_chats(const KelivoChats& a, const KelivoChats& b) {
  if (a.conversations.size() != b.conversations.size() || a.messages.size() != b.messages.size() ||
      a.tool_events.size() != b.tool_events.size())
    return false;
  for (std::size_t i = 0; i < a.conversations.size(); ++i) {
    const KelivoConversation& x = a.conversations[i];
    const KelivoConversation& y = b.conversations[i];
    if (x.id != y.id || x.title != y.title || x.created_at != y.created_at ||
        x.updated_at != y.updated_at || x.message_ids != y.message_ids ||
        x.is_pinned != y.is_pinned || x.version_selections != y.version_selections)
      return false;
  }
  // Covers the streaming flag and the token counts as well as the text, so a reading that drops
  // one of these small fields is noticed.
  for (std::size_t i = 0; i < a.messages.size(); ++i) {
    const KelivoMessage& x = a.messages[i];
    const KelivoMessage& y = b.messages[i];
    if (x.id != y.id || x.role != y.role || x.content != y.content || x.timestamp != y.timestamp ||
        x.model_id != y.model_id || x.provider_id != y.provider_id ||
        x.total_tokens != y.total_tokens || x.conversation_id != y.conversation_id ||
        x.reasoning_text != y.reasoning_text ||
        x.reasoning_segments_json != y.reasoning_segments_json || x.group_id != y.group_id ||
        x.version != y.version || x.prompt_tokens != y.prompt_tokens ||
        x.completion_tokens != y.completion_tokens || x.duration_ms != y.duration_ms ||
        x.translation != y.translation || x.is_streaming != y.is_streaming)
      return false;
  }
  // Walks both maps together, relying on the equal sizes checked at the top; each key's list of
  // events must then match in length before it is indexed.
  for (auto x = a.tool_events.begin(), y = b.tool_events.begin(); x != a.tool_events.end();
       ++x, ++y) {
    if (x->first != y->first || x->second.size() != y->second.size()) return false;
    for (std::size_t i = 0; i < x->second.size(); ++i)
      if (!same_box(x->second[i], y->second[i])) return false;
  }
  return true;
}

namespace {

// Two absent values are equal, and an absent one differs from a present one even if that holds
// JSON null. The has_value test comes first, so *b is read only when both are present.
bool same_optional_box(const std::optional<base::json::JsonBox>& a,
                       const std::optional<base::json::JsonBox>& b) {
  return a.has_value() == b.has_value() && (!a || same_box(*a, *b));
}

// The three lambdas follow one pattern: presence must match, then the fields are compared if there
// are any. A message without usage thus differs from one whose usage holds only zeros.
bool same_message(const CherryMessage& x, const CherryMessage& y) {
  const auto same_model = [](const std::optional<CherryMessageModel>& p,
                             const std::optional<CherryMessageModel>& q) {
    return p.has_value() == q.has_value() && (!p || (p->id == q->id && p->provider == q->provider));
  };
  const auto same_usage = [](const std::optional<CherryUsage>& p,
                             const std::optional<CherryUsage>& q) {
    return p.has_value() == q.has_value() && (!p || (p->prompt_tokens == q->prompt_tokens &&
                                                     p->completion_tokens == q->completion_tokens &&
                                                     p->total_tokens == q->total_tokens));
  };
  const auto same_metrics = [](const std::optional<CherryMetrics>& p,
                               const std::optional<CherryMetrics>& q) {
    return p.has_value() == q.has_value() &&
           (!p || (p->time_first_token_millsec == q->time_first_token_millsec &&
                   p->time_completion_millsec == q->time_completion_millsec &&
                   p->completion_tokens == q->completion_tokens));
  };
  return x.id == y.id && x.role == y.role && x.created_at == y.created_at && x.status == y.status &&
         x.blocks == y.blocks && x.model_id == y.model_id && same_model(x.model, y.model) &&
         same_usage(x.usage, y.usage) && same_metrics(x.metrics, y.metrics) &&
         x.ask_id == y.ask_id && x.fold_selected == y.fold_selected;
}

// Compares what the pointers refer to, not the addresses, because each reading may own its own
// copy of the file record. Two null pointers are equal; a null and a non-null one are not.
bool same_block_file(const std::shared_ptr<const CherryBlockFile>& x,
                     const std::shared_ptr<const CherryBlockFile>& y) {
  return (x != nullptr) == (y != nullptr) &&
         (!x || (x->id == y->id && x->name == y->name && x->origin_name == y->origin_name));
}

}  // namespace

bool same_cherry_backup(const CherryBackup& a, const CherryBackup& b) {
  if (a.local_storage.size() != b.local_storage.size()) return false;
  // Equal sizes let one end test serve both iterators. Keys are compared too, so a value stored
  // under another name is a difference.
  for (auto x = a.local_storage.begin(), y = b.local_storage.begin(); x != a.local_storage.end();
       ++x, ++y) {
    if (x->first != y->first || !same_box(x->second, y->second)) return false;
  }
  const CherryIndexedDb& p = a.indexed_db;
  const CherryIndexedDb& q = b.indexed_db;
  if (p.topics.size() != q.topics.size() || p.message_blocks.size() != q.message_blocks.size() ||
      p.files.size() != q.files.size())
    return false;
  // The message counts are compared before the inner loop, which indexes both lists with the same
  // m.
  for (std::size_t i = 0; i < p.topics.size(); ++i) {
    if (p.topics[i].id != q.topics[i].id ||
        p.topics[i].messages.size() != q.topics[i].messages.size())
      return false;
    for (std::size_t m = 0; m < p.topics[i].messages.size(); ++m)
      if (!same_message(p.topics[i].messages[m], q.topics[i].messages[m])) return false;
  }
  // Content and error are optional JSON and go through same_optional_box, which tells a missing
  // value from a present one; the file goes through same_block_file for its pointer.
  for (std::size_t i = 0; i < p.message_blocks.size(); ++i) {
    const CherryMessageBlock& x = p.message_blocks[i];
    const CherryMessageBlock& y = q.message_blocks[i];
    if (x.id != y.id || x.message_id != y.message_id || x.type != y.type ||
        x.created_at != y.created_at || !same_optional_box(x.content, y.content) ||
        !same_optional_box(x.error, y.error) || x.tool_name != y.tool_name ||
        x.tool_id != y.tool_id || !same_block_file(x.file, y.file))
      return false;
  }
  for (std::size_t i = 0; i < p.files.size(); ++i) {
    const CherryFile& x = p.files[i];
    const CherryFile& y = q.files[i];
    if (x.id != y.id || x.name != y.name || x.origin_name != y.origin_name || x.ext != y.ext ||
        x.size != y.size)
      return false;
  }
  return true;
}

// The returned source keeps its position in at, so successive calls go on where the last one
// stopped. With "hello", piece 2 and an 8-byte buffer, the calls return 2, 2, 1 and then 0. A
// piece of 0 returns 0 from the first call, so the text is never given.
base::json::TextSource text_in_pieces(std::string_view text, std::size_t piece) {
  return [text, piece, at = std::size_t{0}](std::span<char> out) mutable {
    // The smallest of buffer room, piece and remaining bytes. Taking the remainder into account
    // keeps at from passing text.size(), so the unsigned subtraction cannot wrap.
    const std::size_t n = std::min({out.size(), piece, text.size() - at});
    std::memcpy(out.data(), text.data() + at, n);
    at += n;
    return n;
  };
}

}  // namespace tarsk::core::import_testing
