// Text lines through Tesseract, answered as the service gives them.
#include <tesseract/baseapi.h>
#include <tesseract/publictypes.h>
#include <tesseract/resultiterator.h>
#include <omp.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/vision_backend_system.h"

namespace velto::platform::system_vision {

namespace {

// The Tesseract language set of a request: deu for "de-DE", eng for
// "en-US", both when both are asked for or when the service should pick
// them itself, eng otherwise.
std::string languageSet(const TextRecognitionRequest& request) {
  if (request.automaticallyDetectsLanguage) return "deu+eng";
  bool german = false;
  bool english = false;
  for (const std::string& tag : request.recognitionLanguages) {
    german = german || tag == "de-DE";
    english = english || tag == "en-US";
  }
  if (german && english) return "deu+eng";
  if (german) return "deu";
  return "eng";
}

struct Engine {
  std::unique_ptr<tesseract::TessBaseAPI> api;
  bool ready = false;
};

// One engine per language set and dictionary choice, kept for the process.
// Calls arrive under the Vision lock, so the map and the engines are used by
// one thread at a time.
Engine& engineFor(const std::string& languages, bool dictionaries) {
  static std::map<std::pair<std::string, bool>, Engine> engines;
  Engine& engine = engines[{languages, dictionaries}];
  if (engine.api) return engine;
  engine.api = std::make_unique<tesseract::TessBaseAPI>();
  // Without language correction no word list is loaded at all.
  std::vector<std::string> names;
  std::vector<std::string> values;
  if (!dictionaries) {
    for (const char* name : {"load_system_dawg", "load_freq_dawg", "load_punc_dawg", "load_number_dawg",
                             "load_unambig_dawg", "load_bigram_dawg"}) {
      names.emplace_back(name);
      values.emplace_back("0");
    }
  }
  engine.ready = engine.api->Init(nullptr, languages.c_str(), tesseract::OEM_DEFAULT, nullptr, 0, &names, &values,
                                  false) == 0;
  if (engine.ready) {
    engine.api->SetPageSegMode(tesseract::PSM_AUTO);
    engine.api->SetVariable("user_defined_dpi", "300");
    engine.api->SetVariable("debug_file", "/dev/null");
  }
  return engine;
}

std::string trimmedLine(const char* text) {
  std::string line = text ? text : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

TextRecognitionAnswer recognizeText(const SrgbImage& image, const TextRecognitionRequest& request) {
  TextRecognitionAnswer answer;
  if (!holdsPixels(image)) {
    answer.status = VisionStatus::Failed;
    return answer;
  }
  const std::string languages = languageSet(request);
  Engine& engine = engineFor(languages, request.usesLanguageCorrection);
  if (!engine.ready) {
    answer.status = VisionStatus::Failed;
    answer.errorDescription = "the text recognizer could not load its language data (" + languages + ").";
    return answer;
  }
  tesseract::TessBaseAPI& api = *engine.api;
  // Tesseract asks for a fixed team of threads; letting the runtime shrink
  // it to the idle cores keeps a busy machine (the engine's own workers)
  // from being crowded by spinning helpers.
  omp_set_dynamic(1);
  api.SetImage(image.pixels.data(), image.width, image.height, 4, image.width * 4);
  if (api.Recognize(nullptr) != 0) {
    api.Clear();
    answer.status = VisionStatus::Failed;
    return answer;
  }
  answer.status = VisionStatus::Performed;
  const double w = image.width;
  const double h = image.height;
  const double minimumHeight = static_cast<double>(request.minimumTextHeight) * h;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    do {
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
      if (bottom - top < minimumHeight) continue;
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      RecognizedTextObservation line;
      line.topLeft = {left / w, 1.0 - top / h};
      line.topRight = {right / w, 1.0 - top / h};
      line.bottomLeft = {left / w, 1.0 - bottom / h};
      line.bottomRight = {right / w, 1.0 - bottom / h};
      std::string reading = trimmedLine(text.get());
      if (!reading.empty()) {
        line.topCandidate = TextCandidate{std::move(reading), it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f};
      }
      answer.results.push_back(std::move(line));
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  api.Clear();
  return answer;
}

}  // namespace velto::platform::system_vision
