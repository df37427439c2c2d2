// Owned, nullable text used for every text setting of the installer.
#ifndef SERVINST_SERVINSTLIB_INSTTEXT_H
#define SERVINST_SERVINSTLIB_INSTTEXT_H

#include <cstring>

/// A text setting: either absent (null) or a NUL-terminated copy that the
/// setting owns and releases. Hands out `const char*` (or null) to callers.
class InstText {
 public:
  InstText() = default;
  /// Makes a copy of `s`; null leaves the setting absent.
  explicit InstText(const char* s) { Set(s); }
  InstText(const InstText& other) { Set(other.text_); }
  InstText& operator=(const InstText& other) {
    if (this != &other) Set(other.text_);
    return *this;
  }
  InstText(InstText&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
  InstText& operator=(InstText&& other) noexcept {
    if (this != &other) Adopt(other.Release());
    return *this;
  }
  ~InstText() { delete[] text_; }

  /// Replaces the text with a copy of `s` (null makes it absent).
  InstText& operator=(const char* s) {
    Set(s);
    return *this;
  }
  /// Replaces the text with a copy of `s` (null makes it absent).
  void Set(const char* s) {
    char* copy = nullptr;
    if (s != nullptr) {
      size_t n = std::strlen(s);
      copy = new char[n + 1];
      std::memcpy(copy, s, n + 1);
    }
    Adopt(copy);
  }
  /// Takes ownership of `owned`, an array made with `new[]`; the old text is released.
  void Adopt(char* owned) {
    if (owned == text_) return;
    delete[] text_;
    text_ = owned;
  }
  /// Gives up ownership; the caller releases the result with `delete[]`.
  char* Release() {
    char* t = text_;
    text_ = nullptr;
    return t;
  }
  /// Makes the setting absent.
  void Reset() { Adopt(nullptr); }

  /// The text, or null when absent. Valid until the setting changes.
  const char* get() const { return text_; }
  operator const char*() const { return text_; }  // NOLINT(google-explicit-constructor)
  /// True when the setting holds a text (possibly empty).
  bool IsSet() const { return text_ != nullptr; }
  /// True when the setting holds a text of at least one character.
  bool IsNonEmpty() const { return text_ != nullptr && text_[0] != '\0'; }

 private:
  char* text_ = nullptr;
};

#endif  // SERVINST_SERVINSTLIB_INSTTEXT_H
