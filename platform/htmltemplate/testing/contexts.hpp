#pragma once

// Templates with one action in each kind of context the escaper tells apart. After the action
// the context is closed again, so the probe element that follows it is markup: a test that
// renders a value into each of them can check that the value stayed inside its context.

#include <array>
#include <string_view>

namespace web::htmltemplate {

inline constexpr std::array<std::string_view, 31> kContextTemplates{
    "<p>{{.}}</p>",
    "<title>{{.}}</title>",
    "<textarea>{{.}}</textarea>",
    "<a title=\"{{.}}\">x</a>",
    "<a title='{{.}}'>x</a>",
    "<a title={{.}}>x</a>",
    "<a href=\"{{.}}\">x</a>",
    "<a href='/a/{{.}}'>x</a>",
    "<a href=\"/s?q={{.}}#f\">x</a>",
    "<a href={{.}}>x</a>",
    "<img srcset=\"{{.}} 2x\">",
    "<a {{.}}>x</a>",
    "<iframe srcdoc=\"{{.}}\"></iframe>",
    "<iframe srcdoc='<p title=\"{{.}}\">'></iframe>",
    "<svg><set attributeName=\"href\" to=\"{{.}}\"/></svg>",
    "<svg><animate attributeName=\"href\" values=\"/a;{{.}}\"/></svg>",
    "<script>var v = {{.}};</script>",
    "<script>var v = \"{{.}}\";</script>",
    "<script>var v = '{{.}}';</script>",
    "<script>var v = `a${ {{.}} }b`;</script>",
    "<script>var v = `{{.}}`;</script>",
    "<script>var r = /{{.}}/;</script>",
    "<button onclick=\"f({{.}})\">x</button>",
    "<button onclick=\"f('{{.}}')\">x</button>",
    "<button onclick='f(\"{{.}}\")'>x</button>",
    "<style>p { color: {{.}} }</style>",
    "<style>p { content: \"{{.}}\" }</style>",
    "<style>p { content: '{{.}}' }</style>",
    "<p style=\"background: url({{.}})\">x</p>",
    "<p style=\"background: url('{{.}}')\">x</p>",
    "<p style=\"margin: {{.}}\">x</p>",
};

// The element after each context's closing text.
inline constexpr std::string_view kContextProbe = "<i id=end></i>";

}  // namespace web::htmltemplate
