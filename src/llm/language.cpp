#include "llm/language.h"

#include <public/compact_lang_det.h>

#include "util/json.h"

namespace velto::llm {
namespace {

struct LanguageRow {
  const char* code;
  const char* instruction;
  const char* prefix;
};

constexpr LanguageRow kLanguageRows[] = {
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

// The detector answers only these languages; Traditional Chinese counts as Chinese.
const char* SupportedCode(CLD2::Language language) {
  switch (language) {
    case CLD2::ENGLISH: return "en";
    case CLD2::GERMAN: return "de";
    case CLD2::FRENCH: return "fr";
    case CLD2::SPANISH: return "es";
    case CLD2::ARABIC: return "ar";
    case CLD2::DUTCH: return "nl";
    case CLD2::ITALIAN: return "it";
    case CLD2::PORTUGUESE: return "pt";
    case CLD2::RUSSIAN: return "ru";
    case CLD2::CHINESE:
    case CLD2::CHINESE_T: return "zh";
    case CLD2::JAPANESE: return "ja";
    case CLD2::KOREAN: return "ko";
    case CLD2::TURKISH: return "tr";
    case CLD2::POLISH: return "pl";
    case CLD2::SWEDISH: return "sv";
    default: return nullptr;
  }
}

// Builds the tables and runs the detector once while the program starts, so the first
// request pays for nothing.
[[maybe_unused]] const bool kWarmedUp = [] {
  LanguageInstructions();
  AssistantPrefixes();
  DetectLanguage("warm up");
  return true;
}();

}  // namespace

const std::map<std::string, std::string>& LanguageInstructions() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    for (const auto& row : kLanguageRows) t.emplace(row.code, row.instruction);
    return t;
  }();
  return table;
}

const std::map<std::string, std::string>& AssistantPrefixes() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    for (const auto& row : kLanguageRows) t.emplace(row.code, row.prefix);
    return t;
  }();
  return table;
}

std::string DetectLanguage(std::string_view text) {
  // The detector expects valid UTF-8.
  const std::string clean = SanitizeUtf8(text);
  CLD2::Language languages[3];
  int percents[3];
  double scores[3];
  int text_bytes = 0;
  bool reliable = false;
  // Best effort: the detector answers its most likely language even when the runner-up is
  // close or the text is short (a typical dictation), instead of dropping low-margin answers.
  CLD2::ExtDetectLanguageSummary(clean.data(), static_cast<int>(clean.size()), /*is_plain_text=*/true,
                                 /*cld_hints=*/nullptr, CLD2::kCLDFlagBestEffort, languages, percents, scores,
                                 /*resultchunkvector=*/nullptr, &text_bytes, &reliable);
  // The best-scoring of the three candidates that is one of the supported languages.
  for (int i = 0; i < 3; ++i) {
    if (percents[i] <= 0) continue;
    if (const char* code = SupportedCode(languages[i])) return code;
  }
  return "";
}

}  // namespace velto::llm
