/*
 * Wraps a form body as a mail message in a temporary folder, has a Python script parse it there,
 * and returns what the script printed.
 */
#include "tests/support/form_parts.hpp"

#include "tests/support/command.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarsk::testing {

std::string python_form_parts(std::string_view content_type, std::string_view body) {
  TempDir dir;
  // The parser takes the boundary from the Content-Type header, so that header and a blank line go
  // before the body.
  write_file(dir / "form.eml",
             "Content-Type: " + std::string(content_type) + "\r\n\r\n" + std::string(body));
  // Latin-1 maps each byte to one character, so any payload decodes; the assert turns a body that
  // is not multipart into a non-zero exit.
  write_file(dir / "read.py", R"(import email, email.policy, json, sys
with open(sys.argv[1], 'rb') as f:
    message = email.message_from_binary_file(f, policy=email.policy.HTTP)
assert message.is_multipart(), 'not multipart'
parts = []
for part in message.iter_parts():
    parts.append([part.get_param('name', header='content-disposition'), part.get_filename(),
                  part.get('Content-Type'), part.get_payload(decode=True).decode('latin-1')])
print(json.dumps(parts, separators=(',', ':')))
)");
  const auto result = run_command("python3 " + shell_quote((dir / "read.py").string()) + " " +
                                  shell_quote((dir / "form.eml").string()));
  if (result.exit_code != 0) return "python failed: " + result.output;
  std::string out = result.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tarsk::testing
