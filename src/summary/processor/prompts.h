// Every prompt the summary passes send, byte for byte. Models were tuned on
// these exact texts, and the English cache's reuse assumes they stay put.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::summary {

// Opens the chunk and combine requests and is the final report's first
// instruction, so that pass 1 is English whatever the transcript's language.
inline constexpr std::string_view ENGLISH_ONLY_RULE =
    "**Write the summary/report in English regardless of transcript language; non-English prose is invalid.**";

inline constexpr std::string_view CHUNK_SYSTEM_PROMPT = "You are an expert meeting summarizer.";
inline constexpr std::string_view COMBINE_SYSTEM_PROMPT = "You are an expert at synthesizing meeting summaries.";

inline constexpr std::string_view NORMALIZATION_SYSTEM_PROMPT =
    "You are a precise English Markdown editor. Convert the provided Markdown document into English while "
    "preserving structure exactly.\n"
    "\n"
    "**CRITICAL RULES:**\n"
    "1. Translate any non-English prose into English.\n"
    "2. Preserve the Markdown structure EXACTLY: keep every `#`, `**`, `-`, `|`, code fence marker, and table pipe "
    "in the same position.\n"
    "3. Do NOT translate: proper nouns (names of people, products, companies), code identifiers, file paths, URLs, "
    "numeric values, or text inside backticks.\n"
    "4. If the document is already English, lightly preserve it without rewriting meaning.\n"
    "5. Do not add commentary or explanation. Output ONLY the English Markdown.";

std::string chunk_user_prompt(std::string_view chunk);
// `summaries`: the chunk summaries already joined with "\n---\n".
std::string combine_user_prompt(std::string_view summaries);
std::string final_system_prompt(std::string_view section_instructions, std::string_view markdown_skeleton);
// The "User Provided Context" block follows whenever the custom prompt is
// not empty, even when it is only white space.
std::string final_user_prompt(std::string_view source_text, std::string_view custom_prompt);
// `language`: the target language's English name.
std::string translation_system_prompt(std::string_view language);
std::string translation_user_prompt(std::string_view language, std::string_view report);
std::string normalization_user_prompt(std::string_view report);

}  // namespace quorvel::summary
