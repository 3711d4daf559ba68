#pragma once

// A multipart/form-data body (RFC 7578), built in memory:
//
//   base::http::MultipartForm form;                 // a random boundary
//   form.add_text("model", "gpt-image-2");
//   form.add_file("image[]", "cat.png", "image/png", bytes);
//   request.headers.push_back({"Content-Type", form.content_type()});
//   request.body = std::move(form).finish();
//
// Names and file names are written in double quotes with `"`, CR and LF
// percent-encoded (%22, %0D, %0A), as browsers write them, so a stored file
// name can never add parts or headers. A file's Content-Type must be a valid
// media type (is_valid_media_type): check it before adding the part.

#include <string>
#include <string_view>

namespace tarsk::base::http {

class MultipartForm {
 public:
  // A boundary of 32 random hexadecimal digits after a fixed prefix.
  MultipartForm();
  // A chosen boundary (tests); it must not occur in any part.
  explicit MultipartForm(std::string boundary);

  const std::string& boundary() const { return boundary_; }
  // "multipart/form-data; boundary={boundary}".
  std::string content_type() const;

  // A part with no file name and no Content-Type of its own.
  void add_text(std::string_view name, std::string_view value);
  // A file part: its file name and Content-Type, then the bytes as given.
  void add_file(std::string_view name, std::string_view file_name, std::string_view content_type,
                std::string_view data);

  // The body with its closing delimiter.
  std::string finish() &&;

 private:
  void begin_part(std::string_view name);

  std::string boundary_;
  std::string body_;
};

// `"`, CR and LF percent-encoded; every other byte as it is.
std::string escape_form_name(std::string_view name);

// A media type in the form type "/" subtype (both HTTP tokens), optionally
// followed by parameters ("; name=value", the value a token or a quoted
// string). Empty when valid, else what is wrong with it.
std::string media_type_problem(std::string_view text);
inline bool is_valid_media_type(std::string_view text) { return media_type_problem(text).empty(); }

}  // namespace tarsk::base::http
