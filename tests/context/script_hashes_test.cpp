/*
 * Checks that script hashing produces a single-quoted 'sha256-' source expression holding the
 * Base64 digest. It also checks that inline_script_texts returns, in document order, the bodies of
 * script elements that have no src attribute. Finally, it checks that inline_script_hashes turns
 * CR and CRLF into LF before hashing, so either line ending gives the same hashes.
 */
#include "context/script_hashes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantorix::context {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ScriptHashes, SourceExpressionIsBase64OfSha256) {
  EXPECT_EQ(sha256_source_expression(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(sha256_source_expression("alert('Hello, world.');"),
            "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
}

TEST(InlineScripts, TakesTheTextOfScriptsWithoutSource) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<std::string> scripts;
  };
  // Each case tests one parsing rule. Only a src attribute of its own drops a script, quoted or
  // not; src inside another value, or srcset, does not. The tag name matches in any case but must
  // be exactly script. A quoted '>' does not end the open tag. An empty script yields an empty
  // text, and a script that is never closed yields nothing.
  const std::vector<Case> cases = {
      {"plain", "<head><script>a()</script></head>", {"a()"}},
      {"with src is skipped", R"(<script type="module" src="./a.js"></script><script>b()</script>)", {"b()"}},
      {"upper case tags", "<SCRIPT>c()</SCRIPT>", {"c()"}},
      {"attribute holding >", R"(<script data-x="a>b">d()</script>)", {"d()"}},
      {"src inside another attribute value", R"(<script data-note="src=x">e()</script>)", {"e()"}},
      {"srcset is not src", R"(<script srcset="x">f()</script>)", {"f()"}},
      {"unquoted src", "<script src=x.js></script>", {}},
      {"similar element names", "<scripts>x</scripts><script-x>y</script-x>", {}},
      {"empty inline script", "<script></script>", {""}},
      {"unterminated", "<script>never closed", {}},
      {"several", "<script>1</script><p></p><script >2</script>", {"1", "2"}},
      {"CRLF and CR become LF", "<script>\r\n  a();\r  b();\n</script>", {"\n  a();\n  b();\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inline_script_texts(c.html), c.scripts) << c.name;
  }
}

TEST(InlineScripts, CrlfCheckoutHashesLikeLf) {
  const auto lf = inline_script_hashes("<script>\n  theme();\n</script>");
  const auto crlf = inline_script_hashes("<script>\r\n  theme();\r\n</script>");
  ASSERT_EQ(lf.size(), 1u);
  EXPECT_EQ(lf, crlf);
  // The expected expression is computed over the LF text, so its equality with the CRLF result
  // shows that line endings are normalised before hashing.
  EXPECT_EQ(lf[0], sha256_source_expression("\n  theme();\n"));
  EXPECT_THAT(inline_script_hashes("<p>no scripts</p>"), IsEmpty());
}

}  // namespace
}  // namespace vantorix::context
