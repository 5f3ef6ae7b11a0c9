// The personality and category tables, routing, prompt building and language hints.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "llm/language.h"
#include "llm/prompt.h"
#include "llm/tables.h"
#include "llm_test_util.h"

namespace velto::llm {
namespace {

using testing::FakeSettings;

struct ExpectedCell {
  const char* category;
  const char* personality;
  size_t bytes;
  const char* text;
};

// The 15 written cells with their byte lengths.
const ExpectedCell kExpectedCells[] = {
    {"email", "excited", 388, "Format this text as an enthusiastic email by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Use an upbeat, friendly email structure with a warm greeting and positive closing\n- Add appropriate enthusiasm while keeping professionalism\n- Keep the same meaning as the Text to improve\n- Fix grammar and remove filler words from the Text to improve"},
    {"email", "formal", 306, "Format this text as an email by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Use a formal email structure with a greeting, body, and short signature\n- Keep the same meaning as the Text to improve\n- Fix grammar and remove filler words from the Text to improve"},
    {"email", "casual", 329, "Format this text as a casual email by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Use a relaxed, friendly tone without being too formal\n- Keep it brief and conversational\n- Keep the same meaning as the Text to improve\n- Fix grammar and remove filler words from the Text to improve"},
    {"messaging", "excited", 282, "Format this text as an enthusiastic chat message by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Add positive energy and friendly enthusiasm\n- Keep the same meaning as the Text to improve\n- Remove filler words from the Text to improve"},
    {"messaging", "formal", 273, "Format this text as a professional chat message by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Keep it polite and work-appropriate\n- Keep the same meaning as the Text to improve\n- Remove filler words from the Text to improve"},
    {"messaging", "casual", 274, "Format this text as a casual chat message by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Keep the same meaning as the Text to improve\n- Improve the writing of the Text to improve\n- Remove filler words from the Text to improve"},
    {"notes", "excited", 328, "Format this text as clear, engaging notes by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Use bullet points if the text to improve says it\n- Add emphasis to key points where appropriate\n- Keep the exact meaning as the Text to improve\n- Remove filler words from the Text to improve"},
    {"notes", "formal", 271, "Format this text as clear notes by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Use bullet points if the text to improve says it\n- Keep the exact meaning as the Text to improve\n- Remove filler words from the Text to improve"},
    {"notes", "casual", 304, "Format this text as quick notes by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Keep it brief and easy to scan\n- Use bullet points if the text to improve says it\n- Keep the exact meaning as the Text to improve\n- Remove filler words from the Text to improve"},
    {"coding", "excited", 306, "Format this text as a technical code snippet or comment by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Use clear, helpful language with encouraging tone\n- Keep the same meaning as the Text to improve\n- Do not add conversational filler, just the code/comment"},
    {"coding", "formal", 307, "Format this text as a technical code snippet or comment by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Use precise technical language and clear structure\n- Keep the same meaning as the Text to improve\n- Do not add conversational filler, just the code/comment"},
    {"coding", "casual", 297, "Format this text as a technical code snippet or comment by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Use concise, developer-friendly language\n- Keep the same meaning as the Text to improve\n- Do not add conversational filler, just the code/comment"},
    {"general", "excited", 274, "Polish this text with enthusiasm by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Add positive, engaging tone while keeping the message clear\n- Fix grammar and remove filler words\n- Keep the exact meaning as the Text to improve"},
    {"general", "formal", 196, "Polish this text by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Fix grammar and remove filler words\n- Keep the exact meaning as the Text to improve"},
    {"general", "casual", 253, "Polish this text with a relaxed tone by following these criteria:\n- IMPORTANT: Respond in the same language as the Text to improve\n- Keep it conversational and natural\n- Fix grammar and remove filler words\n- Keep the exact meaning as the Text to improve"},
};

struct ExpectedLanguage {
  const char* code;
  const char* instruction;
  const char* prefix;
};

const ExpectedLanguage kExpectedLanguages[] = {
    {"de", "Antworte auf Deutsch. Übersetze NIEMALS ins Englische.", "[Verbessert]: "},
    {"fr", "Répondez en français. Ne traduisez JAMAIS en anglais.", "[Amélioré]: "},
    {"es", "Responde en español. NUNCA traduzcas al inglés.", "[Mejorado]: "},
    {"it", "Rispondi in italiano. NON tradurre MAI in inglese.", "[Migliorato]: "},
    {"pt", "Responda em português. NUNCA traduza para inglês.", "[Melhorado]: "},
    {"nl", "Antwoord in het Nederlands. Vertaal NOOIT naar het Engels.", "[Verbeterd]: "},
    {"pl", "Odpowiedz po polsku. NIGDY nie tłumacz na angielski.", "[Poprawione]: "},
    {"ru", "Отвечай на русском. НИКОГДА не переводи на английский.", "[Улучшено]: "},
    {"ja", "日本語で回答してください。絶対に英語に翻訳しないでください。", "[改善]: "},
    {"ko", "한국어로 답변하세요. 절대 영어로 번역하지 마세요.", "[개선됨]: "},
    {"zh", "请用中文回答。绝对不要翻译成英文。", "[改进]: "},
    {"ar", "أجب بالعربية. لا تترجم أبداً إلى الإنجليزية.", "[محسّن]: "},
    {"tr", "Türkçe cevap verin. ASLA İngilizce'ye çevirmeyin.", "[Geliştirilmiş]: "},
    {"sv", "Svara på svenska. Översätt ALDRIG till engelska.", "[Förbättrad]: "},
    {"da", "Svar på dansk. Oversæt ALDRIG til engelsk.", "[Forbedret]: "},
    {"no", "Svar på norsk. Oversett ALDRI til engelsk.", "[Forbedret]: "},
    {"fi", "Vastaa suomeksi. ÄLÄ KOSKAAN käännä englanniksi.", "[Parannettu]: "},
    {"cs", "Odpověz česky. NIKDY nepřekládej do angličtiny.", "[Vylepšeno]: "},
    {"el", "Απάντησε στα ελληνικά. ΜΗΝ μεταφράσεις ΠΟΤΕ στα αγγλικά.", "[Βελτιωμένο]: "},
    {"hu", "Válaszolj magyarul. SOHA ne fordíts angolra.", "[Javított]: "},
    {"ro", "Răspunde în română. NU traduce NICIODATĂ în engleză.", "[Îmbunătățit]: "},
    {"uk", "Відповідай українською. НІКОЛИ не перекладай англійською.", "[Покращено]: "},
    {"he", "ענה בעברית. לעולם אל תתרגם לאנגלית.", "[משופר]: "},
    {"hi", "हिंदी में जवाब दें। कभी भी अंग्रेजी में अनुवाद न करें।", "[सुधारित]: "},
    {"th", "ตอบเป็นภาษาไทย ห้ามแปลเป็นภาษาอังกฤษโดยเด็ดขาด", "[ปรับปรุงแล้ว]: "},
    {"vi", "Trả lời bằng tiếng Việt. KHÔNG BAO GIỜ dịch sang tiếng Anh.", "[Đã cải thiện]: "},
    {"id", "Jawab dalam bahasa Indonesia. JANGAN PERNAH terjemahkan ke bahasa Inggris.", "[Ditingkatkan]: "},
};

TEST(LlmTables, PersonalityAndCategoryRows) {
  const auto& personalities = PersonalityInfo();
  ASSERT_EQ(personalities.size(), 5u);
  const std::tuple<const char*, const char*, const char*> rows[] = {
      {"original", "Original", "Raw transcription, no formatting"},
      {"excited", "Excited", "Enthusiastic and upbeat"},
      {"formal", "Formal", "Professional and polished"},
      {"casual", "Casual", "Relaxed and conversational"},
      {"custom", "Custom", "Your own personality"},
  };
  for (auto [id, name, description] : rows) {
    const auto& meta = personalities.at(id);
    EXPECT_EQ(meta.ID, id);
    EXPECT_EQ(meta.Name, name);
    EXPECT_EQ(meta.Description, description);
    EXPECT_EQ(meta.ImageURL, std::string("/images/personalities/") + id + ".mp4");
  }
  EXPECT_EQ(PersonalityOrder(), (std::vector<std::string>{"original", "excited", "formal", "casual", "custom"}));
  EXPECT_EQ(CategoryOrder(), (std::vector<std::string>{"email", "messaging", "notes", "coding", "general"}));

  const auto& categories = CategoryInfo();
  ASSERT_EQ(categories.size(), 5u);
  const std::tuple<const char*, const char*, const char*, const char*> cats[] = {
      {"email", "Email", "Formal emails and professional correspondence", "Mail"},
      {"messaging", "Messaging", "Chat apps like Slack, Discord, Teams", "MessageSquare"},
      {"notes", "Notes", "Note-taking apps like Notion, Obsidian", "StickyNote"},
      {"coding", "Coding", "Code editors and IDEs", "Code"},
      {"general", "General", "Default for all other apps", "FileText"},
  };
  for (auto [key, name, description, icon] : cats) {
    const auto& meta = categories.at(key);
    EXPECT_EQ(meta.Name, name);
    EXPECT_EQ(meta.Description, description);
    EXPECT_EQ(meta.Icon, icon);
  }
}

TEST(LlmTables, JsonForms) {
  Json original = PersonalityInfoJson()["original"];
  EXPECT_EQ(original.dump(), R"({"id":"original","name":"Original","description":"Raw transcription, no formatting","imageUrl":"/images/personalities/original.mp4"})");
  EXPECT_EQ(CategoryInfoJson()["coding"].dump(), R"({"name":"Coding","description":"Code editors and IDEs","icon":"Code"})");
  EXPECT_EQ(PersonalityOrderJson().dump(), R"(["original","excited","formal","casual","custom"])");
  EXPECT_EQ(CategoryOrderJson().dump(), R"(["email","messaging","notes","coding","general"])");
  Json prompts = DefaultPersonalityPromptsJson();
  EXPECT_EQ(prompts.size(), 5u);
  EXPECT_EQ(prompts["general"]["original"], "");
  EXPECT_EQ(DefaultPromptInstructionsJson().size(), 5u);
}

TEST(LlmTables, EveryDefaultPromptByteForByte) {
  const auto& table = DefaultPersonalityPrompts();
  ASSERT_EQ(table.size(), 5u);
  for (const auto& category : CategoryOrder()) {
    ASSERT_EQ(table.at(category).size(), 5u) << category;
    // The "original" and "custom" cells exist and are empty, which differs from missing.
    EXPECT_EQ(table.at(category).at("original"), "") << category;
    EXPECT_EQ(table.at(category).at("custom"), "") << category;
  }
  for (const auto& cell : kExpectedCells) {
    const std::string& text = table.at(cell.category).at(cell.personality);
    EXPECT_EQ(text, cell.text) << cell.category << "/" << cell.personality;
    EXPECT_EQ(text.size(), cell.bytes) << cell.category << "/" << cell.personality;
    EXPECT_NE(text.front(), '\n');
    EXPECT_NE(text.back(), ' ');
  }
  const auto& defaults = DefaultPromptInstructions();
  ASSERT_EQ(defaults.size(), 5u);
  EXPECT_EQ(defaults.at("email"), table.at("email").at("formal"));
  EXPECT_EQ(defaults.at("messaging"), table.at("messaging").at("casual"));
  EXPECT_NE(defaults.at("messaging"), table.at("messaging").at("formal"));
  EXPECT_EQ(defaults.at("notes"), table.at("notes").at("formal"));
  EXPECT_EQ(defaults.at("coding"), table.at("coding").at("formal"));
  EXPECT_EQ(defaults.at("general"), table.at("general").at("formal"));
  EXPECT_EQ(defaults.at("general").size(), 196u);
}

TEST(LlmTables, LanguageTables) {
  ASSERT_EQ(LanguageInstructions().size(), 27u);
  ASSERT_EQ(AssistantPrefixes().size(), 27u);
  for (const auto& row : kExpectedLanguages) {
    EXPECT_EQ(LanguageInstructions().at(row.code), row.instruction) << row.code;
    EXPECT_EQ(AssistantPrefixes().at(row.code), row.prefix) << row.code;
  }
  EXPECT_FALSE(LanguageInstructions().contains("en"));
  EXPECT_EQ(AssistantPrefixes().at("da"), AssistantPrefixes().at("no"));
  // The Arabic prefill keeps its combining shadda (U+0651).
  EXPECT_NE(AssistantPrefixes().at("ar").find("\xD9\x91"), std::string::npos);
  EXPECT_TRUE(LanguageInstructions().at("th").ends_with("\xE0\xB8\x94"));  // no final full stop
}

TEST(LlmPrompt, NormalizeCategory) {
  const std::pair<const char*, const char*> cases[] = {
      {"chat", "messaging"}, {"code", "coding"},   {"document", "general"}, {"texteditor", "general"},
      {"email", "email"},    {"messaging", "messaging"}, {"notes", "notes"}, {"coding", "coding"},
      {"general", "general"}, {"browser", "general"}, {"Email", "general"}, {"", "general"},
      {"CHAT", "general"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(NormalizeCategory(in), out) << in;
}

// One routing case: settings (or none), context, and what routing and the prompt must give.
struct RoutingCase {
  const char* name;
  bool with_settings;
  std::string override_personality;
  std::map<std::string, std::string> selected;
  std::map<std::pair<std::string, std::string>, std::string> custom;
  std::set<std::string> apps;
  std::string category;
  std::string bundle;
  Routing routing;
  std::string instruction;
};

std::string Cell(const char* category, const char* personality) {
  return DefaultPersonalityPrompts().at(category).at(personality);
}

TEST(LlmPrompt, RoutingTable) {
  const std::string app_key = "app:com.example.mail";
  const RoutingCase cases[] = {
      {"chat routed to messaging", true, "", {{"messaging", "casual"}}, {}, {}, "chat", "",
       {"casual", "messaging", "messaging"}, Cell("messaging", "casual")},
      {"override wins over app and category", true, "excited", {{"email", "formal"}}, {}, {"com.example.mail"},
       "email", "com.example.mail", {"excited", "override", "general"}, Cell("general", "excited")},
      {"override custom text under override key", true, "excited", {}, {{{"override", "excited"}, "Shout it."}}, {},
       "notes", "", {"excited", "override", "general"}, "Shout it."},
      {"override custom without text is empty", true, "custom", {}, {}, {}, "coding", "",
       {"custom", "override", "general"}, ""},
      {"made-up override word", true, "pirate", {}, {}, {}, "email", "", {"pirate", "override", "general"},
       Cell("general", "formal")},
      {"application assignment uses general defaults", true, "", {{app_key, "casual"}, {"email", "formal"}}, {},
       {"com.example.mail"}, "email", "com.example.mail", {"casual", app_key, "general"}, Cell("general", "casual")},
      {"application custom text", true, "", {{app_key, "casual"}}, {{{app_key, "casual"}, "Mine."}},
       {"com.example.mail"}, "email", "com.example.mail", {"casual", app_key, "general"}, "Mine."},
      {"application without own settings", true, "", {{"email", "casual"}}, {}, {}, "email", "com.other",
       {"casual", "email", "email"}, Cell("email", "casual")},
      {"empty selection is original", true, "", {}, {}, {}, "email", "", {"original", "email", "email"}, ""},
      {"custom personality without text", true, "", {{"notes", "custom"}}, {}, {}, "notes", "",
       {"custom", "notes", "notes"}, ""},
      {"category custom text", true, "", {{"notes", "formal"}}, {{{"notes", "formal"}, "Be brief."}}, {}, "notes",
       "", {"formal", "notes", "notes"}, "Be brief."},
      {"empty custom text counts as absent", true, "", {{"notes", "formal"}}, {{{"notes", "formal"}, ""}}, {},
       "notes", "", {"formal", "notes", "notes"}, Cell("notes", "formal")},
      {"browser read as general", true, "", {{"general", "excited"}}, {}, {}, "browser", "",
       {"excited", "general", "general"}, Cell("general", "excited")},
      {"capital Email read as general", true, "", {{"general", "formal"}, {"email", "casual"}}, {}, {}, "Email", "",
       {"formal", "general", "general"}, Cell("general", "formal")},
      {"no settings provider", false, "", {}, {}, {}, "chat", "com.example.mail",
       {"original", "messaging", "messaging"}, ""},
  };
  for (const auto& c : cases) {
    FakeSettings settings;
    settings.override_personality = c.override_personality;
    settings.selected = c.selected;
    settings.custom = c.custom;
    settings.app_contexts = c.apps;
    SettingsProvider* provider = c.with_settings ? &settings : nullptr;
    FormatContext context;
    context.AppCategory = c.category;
    context.AppBundleID = c.bundle;
    EXPECT_EQ(ResolveRouting(provider, context), c.routing) << c.name;
    std::string prompt = BuildSmartPrompt(provider, "some text", context);
    std::string expected_user = "<|im_start|>user\n" + c.instruction + "\n\nText to improve:\nsome text<|im_end|>";
    EXPECT_NE(prompt.find(expected_user), std::string::npos) << c.name << "\n" << prompt;
    EXPECT_EQ(settings.custom_prompt_calls, 0) << "the older per-category prompt is never read";
  }
}

TEST(LlmPrompt, HasAppContextNotAskedWithoutBundle) {
  FakeSettings settings;
  FormatContext context;
  context.AppCategory = "email";
  (void)ResolveRouting(&settings, context);
  EXPECT_TRUE(settings.has_app_context_calls.empty());
  context.AppBundleID = "com.x";
  (void)ResolveRouting(&settings, context);
  EXPECT_EQ(settings.has_app_context_calls, std::vector<std::string>{"com.x"});
}

TEST(LlmPrompt, DefaultPromptFallback) {
  EXPECT_EQ(GetDefaultPersonalityPrompt("general", "original"), "");
  EXPECT_EQ(GetDefaultPersonalityPrompt("coding", "custom"), "");
  EXPECT_EQ(GetDefaultPersonalityPrompt("email", "pirate"), Cell("general", "formal"));
  EXPECT_EQ(GetDefaultPersonalityPrompt("nowhere", "casual"), Cell("general", "formal"));
}

TEST(LlmPrompt, SystemMessageAndPrefill) {
  const std::string head =
      "<|im_start|>system\nYou are a world class communicator and your job is to improve the writing of messages "
      "following the user's instructions attentively. ";
  const std::string generic = "Always respond in the language of the text you have to improve.";
  EXPECT_EQ(head.size() + std::string("<|im_end|>").size() + 2, 164u);
  EXPECT_EQ(generic.size(), 63u);
  EXPECT_EQ(GetSystemMessage({}, ""), head + generic + "<|im_end|>");
  EXPECT_EQ(GetSystemMessage({"English"}, "en"), head + generic + "<|im_end|>");
  EXPECT_EQ(GetSystemMessage({}, "de"), head + "Antworte auf Deutsch. Übersetze NIEMALS ins Englische.<|im_end|>");
  const std::string other =
      "IMPORTANT: The input is in language code 'xx'. You MUST respond in the SAME language. NEVER translate to English.";
  EXPECT_EQ(other.size(), 113u);
  EXPECT_EQ(GetSystemMessage({}, "xx"), head + other + "<|im_end|>");
  EXPECT_EQ(GetAssistantPrefix("de"), "[Verbessert]: ");
  EXPECT_EQ(GetAssistantPrefix("en"), "");
  EXPECT_EQ(GetAssistantPrefix("xx"), "");
}

TEST(LlmPrompt, PromptLayout) {
  FormatContext context;
  context.DetectedLanguage = "de";
  const std::string text = "  hallo welt\n";
  std::string prompt = BuildPromptWithInstruction(text, "Do it.", context);
  const std::string expected = GetSystemMessage({}, "de") + "<|im_start|>user\nDo it.\n\nText to improve:\n" + text +
                               "<|im_end|>\n<|im_start|>assistant\n[Verbessert]: ";
  EXPECT_EQ(prompt, expected);
  EXPECT_NE(prompt.find("<|im_end|><|im_start|>user"), std::string::npos);

  context.DetectedLanguage = "";
  prompt = BuildPromptWithInstruction("x", "", context);
  EXPECT_TRUE(prompt.ends_with("<|im_start|>assistant\n"));
  EXPECT_NE(prompt.find("<|im_start|>user\n\n\nText to improve:\nx"), std::string::npos);
}

TEST(LlmLanguage, DetectsTheSupportedLanguages) {
  const std::pair<const char*, const char*> cases[] = {
      {"en", "The weather is lovely today and we are going to walk along the river after lunch."},
      {"de", "Das Wetter ist heute wunderbar und wir gehen nach dem Mittagessen am Fluss spazieren."},
      {"fr", "Il fait très beau aujourd'hui et nous allons nous promener le long de la rivière après le déjeuner."},
      {"es", "Hoy hace un tiempo estupendo y vamos a pasear por la orilla del río después de comer."},
      {"it", "Oggi il tempo è bellissimo e dopo pranzo andremo a fare una passeggiata lungo il fiume."},
      {"pt", "O tempo está ótimo hoje e vamos passear ao longo do rio depois do almoço com os amigos."},
      {"nl", "Het weer is vandaag prachtig en we gaan na de lunch een wandeling maken langs de rivier."},
      {"pl", "Pogoda jest dzisiaj piękna i po obiedzie pójdziemy na spacer wzdłuż rzeki z przyjaciółmi."},
      {"sv", "Vädret är underbart idag och vi ska ta en promenad längs floden efter lunchen med vännerna."},
      {"tr", "Bugün hava çok güzel ve öğle yemeğinden sonra nehir kenarında yürüyüşe çıkacağız."},
      {"ru", "Сегодня прекрасная погода, и после обеда мы пойдём гулять вдоль реки с друзьями."},
      {"ar", "الطقس جميل جدا اليوم وسنذهب للتنزه على ضفاف النهر بعد الغداء مع الأصدقاء."},
      {"zh", "今天天气非常好，我们吃完午饭以后要去河边散步，然后一起喝茶聊天。"},
      {"ja", "今日はとても良い天気なので、昼ご飯の後に川沿いを散歩する予定です。"},
      {"ko", "오늘은 날씨가 정말 좋아서 점심을 먹고 나서 강가를 따라 산책할 예정입니다."},
  };
  for (auto [code, text] : cases) EXPECT_EQ(DetectLanguage(text), code) << text;
}

// Dictations are often a few words: the most likely language is still answered, not dropped
// because the text is short or the runner-up is close.
TEST(LlmLanguage, DetectsShortDictations) {
  const std::pair<const char*, const char*> cases[] = {
      {"de", "Ich komme morgen um zehn."},
      {"nl", "Dank je wel"},
      {"pt", "Bom dia"},
      {"ru", "Привет, как дела?"},
      {"zh", "你好"},
      {"ar", "مرحبا كيف حالك"},
      {"en", "Hello"},
  };
  for (auto [code, text] : cases) EXPECT_EQ(DetectLanguage(text), code) << text;
}

TEST(LlmLanguage, AnswersOnlyTheFifteenOrNothing) {
  EXPECT_EQ(DetectLanguage(""), "");
  EXPECT_EQ(DetectLanguage("12345 67 !!! ..."), "");
  // Danish and Finnish are outside the detector's list: never answered.
  const std::string outside[] = {
      "Vejret er dejligt i dag, og vi skal gå en tur langs floden efter frokost med vennerne.",
      "Sää on tänään ihana ja menemme lounaan jälkeen kävelylle joen rantaan ystävien kanssa.",
  };
  const std::set<std::string> allowed = {"", "en", "de", "fr", "es", "ar", "nl", "it", "pt",
                                         "ru", "zh", "ja", "ko", "tr", "pl", "sv"};
  for (const auto& text : outside) {
    std::string code = DetectLanguage(text);
    EXPECT_TRUE(allowed.contains(code)) << code;
    EXPECT_NE(code, "da");
    EXPECT_NE(code, "fi");
  }
  // Invalid UTF-8 is no failure.
  EXPECT_NO_THROW(DetectLanguage(std::string("caf\xC3", 4)));
}

}  // namespace
}  // namespace velto::llm
