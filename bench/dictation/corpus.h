// The paragraphs the dictation benchmark speaks: eight of 8 to 40 s and two of 60 to 90 s, in
// several espeak-ng voices and speeds, some with pauses between their sentences. No digits and
// no spellings that differ between British and American English, so that a word error is a
// recognition error.
#pragma once

#include <vector>

namespace velto::bench {

// One stretch of speech; a pause of zero, the default and the value every paragraph's last
// sentence has in the corpora below, leaves no silence after it, so a paragraph ends on its last
// word.
struct Sentence {
  // Points to a string literal, so it lives for the whole program and the vectors below store no
  // string data of their own.
  const char* text;
  // Values in the corpora below run from 0.8 to 2.0 s; a sentence given only its text gets 0
  // through the default member initializer.
  double pause_after = 0;  // seconds of silence after the sentence
};

// Built by aggregate initialization from a name, a voice, a speed and its sentences; a paragraph
// made of one Sentence with no pause is the single-text case.
struct Paragraph {
  // Each name in Corpus() and NamesCorpus() differs from every other one.
  const char* name;
  // An espeak-ng voice name, optionally followed by a variant after a plus sign, as in en+f3 or
  // en-us+m3.
  const char* voice;
  // Speaking rate in words per minute; the paragraphs below use 130 to 170. At 150, the 21 words
  // of the report paragraph take about 21 / 150 min = 8.4 s of speech.
  int words_per_minute;
  // Sentences without pauses are spoken as one text; with pauses each on its own.
  std::vector<Sentence> sentences;
};

// Built once, on the first call, as a function-local static whose initialization C++ makes
// thread-safe; because the function is inline, every translation unit that includes this header
// shares the same vector.
inline const std::vector<Paragraph>& Corpus() {
  // Only doctor, train, garden and status carry pauses and so are split into sentences; every
  // other paragraph is a single Sentence.
  static const std::vector<Paragraph> corpus = {
      {"report", "en", 150,
       {{"Please send the report to the whole team before the meeting on Friday morning, and remind "
         "everyone to bring their notes."}}},
      {"kitchen", "en-us", 165,
       {{"The new kitchen has a large window over the sink, so we can watch the garden while we wash "
         "the dishes. The light in the evening is beautiful, and the children like to sit at the "
         "table and draw."}}},
      {"doctor", "en+f3", 140,
       {{"I called the doctor this morning.", 1.5},
        {"She said the results look fine, but she wants to see me again next month.", 1.2},
        {"I will book the appointment after lunch and let you know the date."}}},
      {"network", "en-gb-x-rp", 170,
       {{"When you write a program that talks to the network, you should always expect the "
         "connection to fail. Check every answer, set a time limit for every request, and tell the "
         "user clearly what went wrong instead of showing an empty page. Small programs grow, and "
         "the habits you form early will save you many long evenings later."}}},
      {"shopping", "en-us+m3", 135,
       {{"Could you pick up some bread, a dozen eggs and a bottle of olive oil on your way home "
         "tonight? We also need soap for the bathroom."}}},
      {"train", "en", 155,
       {{"Our train was delayed by almost an hour.", 1.0},
        {"Nobody told us why, so we sat on the platform and shared the sandwiches we had packed for "
         "later.",
         2.0},
        {"In the end we arrived just in time for the concert, tired but happy.", 0.8},
        {"The music was wonderful, and we decided to travel by car next time."}}},
      {"library", "en-us", 165,
       {{"The library in our town opens early on Saturdays. Many people come to read the newspapers, "
         "children borrow picture books, and students sit at the long tables by the windows to "
         "prepare for their exams. The staff are friendly and always ready to help you find what "
         "you need, even when you only remember the picture on the cover. In winter the reading "
         "room is the warmest place in the whole street."}}},
      {"reply", "en+f2", 145,
       {{"Thank you for your message. I am sorry for the late answer, but I was away last week and "
         "had almost no time to read my mail. I have looked at your plan now, and I think it is a "
         "good start."}}},
      {"garden", "en-gb-scotland", 150,
       {{"This spring we planted tomatoes, beans and a row of sunflowers along the fence.", 1.5},
        {"The family next door warned us that the snails would eat everything, and they were right "
         "about the beans.",
         1.5},
        {"The tomatoes, however, grew taller than the fence, and by the end of the summer we were "
         "giving baskets of them away to everyone on our street.",
         1.0},
        {"Next year we will build a small greenhouse and try peppers as well."}}},
      {"calendar", "en-us+f4", 160,
       {{"Let us move the weekly meeting to Tuesday afternoon, because half of the team is away on "
         "Monday. Please update the shared calendar and check that the small room is free."}}},
      {"bridge", "en", 140,
       {{"The old bridge in the middle of the city was built many generations ago, when the river "
         "was still used to carry wood and grain to the markets. For a long time it was the only way "
         "to cross the water, and the people who lived on the other side had to pay a small fee "
         "every time they walked over it. Later, when the railway arrived, the city grew quickly and "
         "new bridges were built further down the river. The old bridge became quiet, and for many "
         "years nobody took care of it. The stones began to crack, and some people wanted to tear it "
         "down. In the end a group of people from the street collected money to repair it, and today "
         "it is one of the most popular places in the city. In the summer there are concerts on the "
         "bridge, and in the evening couples walk slowly across it to watch the sun go down behind "
         "the hills. Visitors often stop in the middle to take pictures of the old houses along the "
         "water. Some of them come back every year, and a few have even moved to the city for good."}}},
      {"status", "en-us", 130,
       {{"Good morning everyone, and thank you for joining the call.", 1.0},
        {"I would like to start with a short summary of the last two weeks.", 0.8},
        {"The team finished the new search page, and the first tests with real users went well. "
         "People found what they were looking for faster, and they liked the cleaner layout.",
         1.5},
        {"There are still a few problems. The page is slow on older phones, and some of the filters "
         "are hard to find.",
         1.0},
        {"We plan to fix the speed first, because it affects everyone, and then we will look at the "
         "filters together with the design team.",
         1.2},
        {"If everything goes to plan, we can release the new page at the end of next month.", 0.8},
        {"I also want to thank the support team, who answered more questions than usual this week "
         "and still found time to write the new help pages.",
         1.0},
        {"Please send me your questions before Thursday, so that I can answer them in our next "
         "meeting."}}},
  };
  // A reference to the static, valid until the program exits; callers that keep it hold no copy.
  return corpus;
}

// A user's dictionary of names and product words (some short, some sounding like ordinary
// words), and two paragraphs that say them: bench_dictation --dictionary runs the corpus with and
// without it, and these two as well, whose written form is the dictionary's spelling.
inline const std::vector<const char*>& Dictionary() {
  // Ten entries: short ones such as AI and Sam sit beside longer names such as Kubernetes and
  // PostgreSQL, and each is spelled as the two NamesCorpus paragraphs write it.
  static const std::vector<const char*> words = {"Velto", "Kubernetes", "PostgreSQL", "Grafana", "Siobhan",
                                                 "Nguyen", "AI",         "Sam",        "GitHub",  "Anya"};
  // The same once-only initialization and program-long lifetime as Corpus().
  return words;
}

// Between them the two paragraphs say all ten dictionary words: names lacks AI, which products
// says, and products lacks Anya and Nguyen, which names says.
inline const std::vector<Paragraph>& NamesCorpus() {
  // names pauses 1.0 s after its first sentence, so it is spoken sentence by sentence; products
  // has no pause and is spoken as one text.
  static const std::vector<Paragraph> corpus = {
      {"names", "en", 150,
       {{"Siobhan asked Sam to move the Grafana dashboards to the new Kubernetes cluster before Friday.", 1.0},
        {"Anya and Nguyen keep the PostgreSQL backups on GitHub, and Velto writes the notes for them."}}},
      {"products", "en-us", 150,
       {{"The AI in Velto reads the Grafana alerts. Sam says the Kubernetes nodes need more memory, "
         "and Siobhan wants the PostgreSQL logs on GitHub by Monday."}}},
  };
  // Returned by const reference like the other corpora, so no caller can change the shared
  // paragraphs.
  return corpus;
}

}  // namespace velto::bench

