#pragma once

// Text helpers for turning fetched pages into plain text: block removal,
// tag stripping, character references and white space. They are scanners,
// not an HTML parser: markup is neither repaired nor validated. Each runs in
// time linear in its input, however hostile the page.

#include <string>
#include <string_view>

namespace tarsk::core::builtin_tools {

// Removes every block from "<name" (ASCII case ignored; the name must be
// followed by white space, "/" or ">", so nav does not open at navbar)
// through the first "</name>" after it (exactly that form). A block whose
// closing tag is missing ends the removal: the text from there stays. A
// removal that joins text into a new opening tag removes that block too.
std::string remove_tag_blocks(std::string_view text, std::string_view name);

// Removes every "<", one or more characters other than ">", and ">".
std::string strip_html_tags(std::string_view text);

// The 18 named references we know ("&amp;" first, so "&amp;lt;" ends as
// "<"), then decimal and hexadecimal references to Unicode scalar values;
// a numeric reference to anything else is dropped, other named ones stay.
std::string decode_html_entities(std::string_view text);

// CR dropped, at most two line feeds in a row, every other run of white
// space one blank, and white space trimmed at both ends.
std::string normalize_whitespace(std::string_view text);

// A page as plain text: script, style, noscript, nav, footer and header
// blocks removed; block tags, <br> and <hr> ("---") as line breaks; list
// items as "• " lines; other tags dropped; references decoded and white
// space normalised. Tag names are whole names: <link> is not <li>, <param>
// is not <p>.
std::string html_to_text(std::string_view html);

// A page as Markdown: the same blocks removed but the header kept; h1 to
// h6 as "#" lines, links as [text](address), images as ![image](address),
// b/strong as **bold**, i/em as *italic*, code in backquotes, pre as a
// fenced block, list items as "- " lines, block tags and <br> as line
// breaks, <hr> as "---"; other tags dropped, references decoded and white
// space normalised. Tag names are whole names (<body> opens no bold, <input>
// no italics), and an attribute value never runs past its tag's ">".
std::string html_to_markdown(std::string_view html);

}  // namespace tarsk::core::builtin_tools
