import { flagOf } from "./flags";

export { flagOf };

// The languages a user can choose: the name is what the settings store, the region gives the flag.
export interface Language {
  code: string;
  name: string;
  region: string;
}

export const LANGUAGES: Language[] = [
  { code: "af", name: "Afrikaans", region: "ZA" },
  { code: "sq", name: "Albanian", region: "AL" },
  { code: "am", name: "Amharic", region: "ET" },
  { code: "ar", name: "Arabic", region: "SA" },
  { code: "hy", name: "Armenian", region: "AM" },
  { code: "az", name: "Azerbaijani", region: "AZ" },
  { code: "eu", name: "Basque", region: "ES" },
  { code: "be", name: "Belarusian", region: "BY" },
  { code: "bn", name: "Bengali", region: "BD" },
  { code: "bs", name: "Bosnian", region: "BA" },
  { code: "bg", name: "Bulgarian", region: "BG" },
  { code: "ca", name: "Catalan", region: "ES" },
  { code: "zh", name: "Chinese (Simplified)", region: "CN" },
  { code: "zh-TW", name: "Chinese (Traditional)", region: "TW" },
  { code: "hr", name: "Croatian", region: "HR" },
  { code: "cs", name: "Czech", region: "CZ" },
  { code: "da", name: "Danish", region: "DK" },
  { code: "nl", name: "Dutch", region: "NL" },
  { code: "en", name: "English", region: "US" },
  { code: "et", name: "Estonian", region: "EE" },
  { code: "fi", name: "Finnish", region: "FI" },
  { code: "fr", name: "French", region: "FR" },
  { code: "gl", name: "Galician", region: "ES" },
  { code: "ka", name: "Georgian", region: "GE" },
  { code: "de", name: "German", region: "DE" },
  { code: "el", name: "Greek", region: "GR" },
  { code: "gu", name: "Gujarati", region: "IN" },
  { code: "he", name: "Hebrew", region: "IL" },
  { code: "hi", name: "Hindi", region: "IN" },
  { code: "hu", name: "Hungarian", region: "HU" },
  { code: "is", name: "Icelandic", region: "IS" },
  { code: "id", name: "Indonesian", region: "ID" },
  { code: "it", name: "Italian", region: "IT" },
  { code: "ja", name: "Japanese", region: "JP" },
  { code: "kn", name: "Kannada", region: "IN" },
  { code: "kk", name: "Kazakh", region: "KZ" },
  { code: "km", name: "Khmer", region: "KH" },
  { code: "ko", name: "Korean", region: "KR" },
  { code: "lo", name: "Lao", region: "LA" },
  { code: "lv", name: "Latvian", region: "LV" },
  { code: "lt", name: "Lithuanian", region: "LT" },
  { code: "mk", name: "Macedonian", region: "MK" },
  { code: "ms", name: "Malay", region: "MY" },
  { code: "ml", name: "Malayalam", region: "IN" },
  { code: "mr", name: "Marathi", region: "IN" },
  { code: "mn", name: "Mongolian", region: "MN" },
  { code: "my", name: "Myanmar (Burmese)", region: "MM" },
  { code: "ne", name: "Nepali", region: "NP" },
  { code: "no", name: "Norwegian", region: "NO" },
  { code: "fa", name: "Persian", region: "IR" },
  { code: "pl", name: "Polish", region: "PL" },
  { code: "pt", name: "Portuguese", region: "PT" },
  { code: "pa", name: "Punjabi", region: "IN" },
  { code: "ro", name: "Romanian", region: "RO" },
  { code: "ru", name: "Russian", region: "RU" },
  { code: "sr", name: "Serbian", region: "RS" },
  { code: "si", name: "Sinhala", region: "LK" },
  { code: "sk", name: "Slovak", region: "SK" },
  { code: "sl", name: "Slovenian", region: "SI" },
  { code: "es", name: "Spanish", region: "ES" },
  { code: "sw", name: "Swahili", region: "KE" },
  { code: "sv", name: "Swedish", region: "SE" },
  { code: "ta", name: "Tamil", region: "IN" },
  { code: "te", name: "Telugu", region: "IN" },
  { code: "th", name: "Thai", region: "TH" },
  { code: "tr", name: "Turkish", region: "TR" },
  { code: "uk", name: "Ukrainian", region: "UA" },
  { code: "ur", name: "Urdu", region: "PK" },
  { code: "uz", name: "Uzbek", region: "UZ" },
  { code: "vi", name: "Vietnamese", region: "VN" },
  { code: "cy", name: "Welsh", region: "GB" },
];

// The flag picture of a stored language name; undefined when the name is not in the table.
export function flagOfName(name: string): string | undefined {
  const l = LANGUAGES.find((x) => x.name === name);
  return l ? flagOf(l.region) : undefined;
}

// The table's languages whose name contains the search text, ignoring case, in table order.
export function searchLanguages(text: string): Language[] {
  const q = text.toLowerCase();
  return LANGUAGES.filter((l) => l.name.toLowerCase().includes(q));
}

// A pending choice with one name toggled: removed unless it is the only one, else appended.
export function toggleLanguage(pending: string[], name: string): string[] {
  if (pending.includes(name)) return pending.length > 1 ? pending.filter((n) => n !== name) : pending;
  return [...pending, name];
}
