// Text helpers shared by the mailbox tools and the thread summary.
#pragma once

#include <string>
#include <string_view>

namespace vyr::ai {

// The subject without leading reply and forward markers ("re:", "fw:", "fwd:" in any ASCII case,
// "回复：", "转发："), repeated, white space trimmed; the rest keeps its case.
std::string thread_subject(std::string_view subject);
// Every character outside angle brackets ("<" nests, ">" un-nests, never below zero); entities
// stay as written.
std::string strip_tags(std::string_view html);

}  // namespace vyr::ai
