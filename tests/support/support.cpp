// Shared test helpers; filled in later.
namespace framechat::testsupport {}
