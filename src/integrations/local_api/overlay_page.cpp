/*
 * Holds the overlay page as one string built into the program. Its script takes the token from the
 * page's own address and opens the event stream with it in the query, since EventSource cannot set
 * request headers. A saved moment or clip shows the toast for 5 seconds, and a further event
 * within that time restarts the timer. On a stream error the script closes the source and connects
 * again after 3 seconds, so it outlasts a restart of the server.
 */
#include "integrations/local_api/overlay_page.h"

namespace vantle::local_api {

namespace {

// Transparent and without scroll bars, so only the toast shows over the video. Texts
// are set as plain text, never as markup: a reason may come from chat.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Vantle overlay</title>
<style>
html,body{margin:0;padding:0;background:transparent;overflow:hidden}
#toast{position:fixed;left:24px;bottom:24px;max-width:420px;padding:12px 16px;border-radius:12px;
background:rgba(20,16,32,.92);color:#fff;box-shadow:0 8px 24px rgba(0,0,0,.35);border-left:4px solid #8b5cf6;
font-family:"Segoe UI",system-ui,sans-serif;opacity:0;transform:translateY(12px);
transition:opacity .25s,transform .25s}
#toast.on{opacity:1;transform:translateY(0)}
#t{font-size:15px;font-weight:600}
#s{font-size:13px;opacity:.8;margin-top:2px}
@media (prefers-reduced-motion:reduce){#toast{transition:none}}
</style>
</head>
<body>
<div id="toast"><div id="t"></div><div id="s"></div></div>
<script>
(function(){
var token=new URLSearchParams(location.search).get("token")||"";
var box=document.getElementById("toast"),t=document.getElementById("t"),s=document.getElementById("s");
var timer=null;
function show(title,sub){
t.textContent=title;s.textContent=sub;box.classList.add("on");
if(timer)clearTimeout(timer);
timer=setTimeout(function(){box.classList.remove("on");timer=null;},5000);
}
function connect(){
var es=new EventSource("/v1/events?token="+encodeURIComponent(token));
es.addEventListener("moment-saved",function(e){
var sub="A moment was clipped";
try{var d=JSON.parse(e.data);if(d&&d.reasons&&d.reasons.length)sub=String(d.reasons[0]);}catch(x){}
show("Clip saved",sub);
});
es.addEventListener("clip-saved",function(){show("Clip saved","");});
es.onerror=function(){es.close();setTimeout(connect,3000);};
}
connect();
})();
</script>
</body>
</html>
)HTML";

}  // namespace

// The view points at a literal with static storage, so it stays valid for the whole run and nobody
// frees it.
std::string_view overlay_page_html() { return kPage; }

}  // namespace vantle::local_api
