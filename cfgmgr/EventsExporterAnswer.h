// The answer of one events-exporter request under construction: a chain of
// lines that is dropped whole once a line cannot be allocated, and the
// objects of "get" that fill it.
#pragma once

#include "cfgmgr/EventsExporter.h"

struct EEAnswer {
  StrLLItem* first = nullptr;
  StrLLItem* last = nullptr;
  bool failed = false;

  // One line formatted into at most 1023 characters.
  void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void addText(const char* text);
  // The whole answer replaced by "_error_ '<word>'".
  void error(const char* word);
  // The chain, or null when empty or when a line could not be allocated.
  StrLLItem* take();
};

// The objects of "get" (EventsExporterObjects.cpp); rest is the line after
// the name.
void eeGetObject(EEAnswer& a, const char* object, const char* name, const char* rest);
// The counter objects (EventsExporterCounters.cpp); false when the object
// is not one of them.
bool eePerfMonObject(EEAnswer& a, const char* object, const char* name);
