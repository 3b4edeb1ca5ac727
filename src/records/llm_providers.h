// The language-model providers. Below the subsystems, so that database/ and
// config/, which llm/ uses, name them too.
#pragma once

namespace quorvel::llm {

// The language-model back ends, in their fixed order.
enum class LLMProvider {
  OpenAI,
  Claude,
  Groq,
  Ollama,
  OpenRouter,
  BuiltInAI,
  CustomOpenAI,
  Gemini,
  Mistral,
  AzureOpenAI,
  Vorlis,
};

}  // namespace quorvel::llm
