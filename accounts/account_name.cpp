#include "accounts/account_name.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <memory>

namespace framechat {

namespace {

constexpr std::size_t kMaxNameBytes = 255;

// The names the protocol itself uses as a sender or recipient: an account of that name would
// receive chats meant for everyone, or pass for the server.
constexpr std::string_view kReservedNames[] = {"所有人", "server", "client"};

struct SpoofCloser {
  void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// ICU's checker is immutable after opening and safe to share between threads for
// uspoof_getSkeleton; opening it reads the confusables data once.
const USpoofChecker* Checker() {
  static const std::unique_ptr<USpoofChecker, SpoofCloser> checker = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<USpoofChecker, SpoofCloser> opened(uspoof_open(&status));
    return U_SUCCESS(status) ? std::move(opened) : nullptr;
  }();
  return checker.get();
}

bool IsUtf8(std::string_view text) {
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
    if (c < 0) return false;
  }
  return true;
}

bool IsInvisible(UChar32 c) {
  const int8_t type = u_charType(c);
  return type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
         u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

std::string FoldedSkeleton(std::string_view name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  std::string folded;
  text.foldCase().toUTF8String(folded);
  return NameSkeleton(folded);
}

bool IsReserved(std::string_view nfc) {
  // Case-insensitive and by skeleton: "Server" and "ѕerver" (Cyrillic ѕ) are as misleading
  // as "server".
  const std::string skeleton = FoldedSkeleton(nfc);
  for (std::string_view reserved : kReservedNames) {
    if (skeleton == FoldedSkeleton(reserved)) return true;
  }
  return false;
}

}  // namespace

std::string NameSkeleton(std::string_view name) {
  const USpoofChecker* checker = Checker();
  if (!checker || !IsUtf8(name)) return std::string(name);
  // Compatibility forms first (fullwidth letters, ligatures), which TS #39's table leaves
  // apart although they print like their plain letters.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return std::string(name);
  const icu::UnicodeString compatible =
      nfkc->normalize(icu::UnicodeString::fromUTF8(
                          icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))),
                      status);
  if (U_FAILURE(status)) return std::string(name);
  icu::UnicodeString skeleton;
  uspoof_getSkeletonUnicodeString(checker, 0, compatible, skeleton, &status);
  if (U_FAILURE(status)) return std::string(name);
  std::string out;
  skeleton.toUTF8String(out);
  return out;
}

CheckedName CheckNewAccountName(std::string_view name) {
  CheckedName checked;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) {
      checked.verdict = NameVerdict::kControl;
      return checked;
    }
  }
  if (!IsUtf8(name)) {
    checked.verdict = NameVerdict::kNotUtf8;
    return checked;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) {
    checked.verdict = NameVerdict::kNotUtf8;
    return checked;
  }
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  const icu::UnicodeString normal = nfc->normalize(text, status);
  if (U_FAILURE(status)) {
    checked.verdict = NameVerdict::kNotUtf8;
    return checked;
  }
  normal.toUTF8String(checked.nfc);
  if (checked.nfc.size() > kMaxNameBytes) {
    checked.verdict = NameVerdict::kTooLong;
    return checked;
  }
  for (int32_t i = 0; i < normal.length(); i = normal.moveIndex32(i, 1)) {
    if (IsInvisible(normal.char32At(i))) {
      checked.verdict = NameVerdict::kInvisible;
      return checked;
    }
  }
  if (normal.length() > 0 && (u_isUWhiteSpace(normal.char32At(0)) ||
                              u_isUWhiteSpace(normal.char32At(normal.length() - 1)))) {
    checked.verdict = NameVerdict::kEdgeSpace;
    return checked;
  }
  if (IsReserved(checked.nfc)) {
    checked.verdict = NameVerdict::kReserved;
    return checked;
  }
  checked.skeleton = NameSkeleton(checked.nfc);
  return checked;
}

}  // namespace framechat
