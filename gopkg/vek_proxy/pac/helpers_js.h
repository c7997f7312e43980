// The standard PAC helper functions, in script form; dnsResolve and
// myIpAddress are native and defined before this runs.
#pragma once

namespace vek::vek_proxy::pac {

// The script text defines the PAC helpers as plain global functions and then trims the global
// object it runs in. The helpers lean on one another: isInNet uses isValidIpAddress, dnsResolve
// and convert_addr, while the weekday, date and time ranges share __pacGmt and __pacInRange. The
// function called at the end goes last: it lists the global object's own names and deletes those
// not in keep, so a helper that PAC scripts should see belongs in keep as well. The hasOwnProperty
// test stops inherited names such as toString from counting as kept.
inline constexpr const char* kPacHelpersScript = R"JS(
function isPlainHostName(host) {
  return String(host).indexOf('.') < 0;
}
function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length &&
         host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  return host === hostdom || hostdom.lastIndexOf(host + '.', 0) === 0;
}
function isValidIpAddress(ip) {
  var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(ip));
  if (!m) return false;
  for (var i = 1; i <= 4; i++) if (Number(m[i]) > 255) return false;
  return true;
}
function convert_addr(ipchars) {
  var b = String(ipchars).split('.');
  return (((Number(b[0]) & 0xff) << 24) | ((Number(b[1]) & 0xff) << 16) |
          ((Number(b[2]) & 0xff) << 8) | (Number(b[3]) & 0xff)) >>> 0;
}
function isResolvable(host) {
  return dnsResolve(host) !== null;
}
function isInNet(host, pattern, mask) {
  var ip = isValidIpAddress(host) ? String(host) : dnsResolve(host);
  if (ip === null || !isValidIpAddress(pattern) || !isValidIpAddress(mask)) return false;
  var m = convert_addr(mask);
  return ((convert_addr(ip) & m) >>> 0) === ((convert_addr(pattern) & m) >>> 0);
}
function dnsDomainLevels(host) {
  return String(host).split('.').length - 1;
}
function shExpMatch(str, shexp) {
  var re = String(shexp).replace(/[.+^${}()|[\]\\\/]/g, '\\$&')
                        .replace(/\*/g, '.*').replace(/\?/g, '.');
  return new RegExp('^' + re + '$').test(String(str));
}
var __pacDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __pacMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
function __pacGmt(args) {
  return args.length > 0 && args[args.length - 1] === 'GMT';
}
function __pacInRange(lo, hi, v) {
  return lo <= hi ? (v >= lo && v <= hi) : (v >= lo || v <= hi);
}
function weekdayRange() {
  var gmt = __pacGmt(arguments);
  var n = arguments.length - (gmt ? 1 : 0);
  var now = new Date();
  var day = gmt ? now.getUTCDay() : now.getDay();
  var lo = __pacDays.indexOf(String(arguments[0]));
  if (lo < 0) return false;
  var hi = n > 1 ? __pacDays.indexOf(String(arguments[1])) : lo;
  if (hi < 0) return false;
  return __pacInRange(lo, hi, day);
}
function dateRange() {
  var gmt = __pacGmt(arguments);
  var n = arguments.length - (gmt ? 1 : 0);
  var now = new Date();
  var d = gmt ? now.getUTCDate() : now.getDate();
  var m = gmt ? now.getUTCMonth() : now.getMonth();
  var y = gmt ? now.getUTCFullYear() : now.getFullYear();
  var vals = [];
  for (var i = 0; i < n; i++) {
    var a = arguments[i];
    var mi = __pacMonths.indexOf(String(a));
    if (mi >= 0) vals.push({k: 'm', v: mi});
    else if (typeof a === 'number' && a > 31) vals.push({k: 'y', v: a});
    else if (typeof a === 'number') vals.push({k: 'd', v: a});
    else return false;
  }
  function key(parts, kinds) {
    var o = {d: d, m: m, y: y};
    var r = 0;
    for (var j = 0; j < parts.length; j++) o[parts[j].k] = parts[j].v;
    if (kinds.indexOf('y') >= 0) r += o.y * 10000;
    if (kinds.indexOf('m') >= 0) r += o.m * 100;
    if (kinds.indexOf('d') >= 0) r += o.d;
    return r;
  }
  if (vals.length === 0 || vals.length > 6) return false;
  var half = vals.length === 1 ? 1 : vals.length / 2;
  if (vals.length > 1 && vals.length % 2) return false;
  var a1 = vals.slice(0, half), a2 = vals.length === 1 ? a1 : vals.slice(half);
  var kinds = [];
  for (var k = 0; k < a1.length; k++) kinds.push(a1[k].k);
  var cur = key([], kinds), lo = key(a1, kinds), hi = key(a2, kinds);
  return kinds.indexOf('y') >= 0 ? (cur >= lo && cur <= hi) : __pacInRange(lo, hi, cur);
}
function timeRange() {
  var gmt = __pacGmt(arguments);
  var n = arguments.length - (gmt ? 1 : 0);
  var now = new Date();
  var h = gmt ? now.getUTCHours() : now.getHours();
  var mi = gmt ? now.getUTCMinutes() : now.getMinutes();
  var s = gmt ? now.getUTCSeconds() : now.getSeconds();
  var a = [];
  for (var i = 0; i < n; i++) a.push(Number(arguments[i]));
  var cur = h * 3600 + mi * 60 + s;
  if (n === 1) return h === a[0];
  if (n === 2) return __pacInRange(a[0] * 3600, a[1] * 3600 + 3599, cur);
  if (n === 4) return __pacInRange(a[0] * 3600 + a[1] * 60, a[2] * 3600 + a[3] * 60 + 59, cur);
  if (n === 6) return __pacInRange(a[0] * 3600 + a[1] * 60 + a[2], a[3] * 3600 + a[4] * 60 + a[5], cur);
  return false;
}
(function (g) {
  var keep = {
    NaN: 1, Infinity: 1, undefined: 1, eval: 1, parseInt: 1, parseFloat: 1, isNaN: 1,
    isFinite: 1, decodeURI: 1, decodeURIComponent: 1, encodeURI: 1, encodeURIComponent: 1,
    escape: 1, unescape: 1, Object: 1, Function: 1, Array: 1, String: 1, Boolean: 1,
    Number: 1, Date: 1, RegExp: 1, Error: 1, EvalError: 1, RangeError: 1,
    ReferenceError: 1, SyntaxError: 1, TypeError: 1, URIError: 1, Math: 1, JSON: 1,
    isPlainHostName: 1, dnsDomainIs: 1, localHostOrDomainIs: 1, isValidIpAddress: 1,
    convert_addr: 1, isResolvable: 1, isInNet: 1, dnsResolve: 1, myIpAddress: 1,
    dnsDomainLevels: 1, shExpMatch: 1, weekdayRange: 1, dateRange: 1, timeRange: 1,
    __pacDays: 1, __pacMonths: 1, __pacGmt: 1, __pacInRange: 1
  };
  var names = Object.getOwnPropertyNames(g);
  for (var i = 0; i < names.length; i++) {
    if (!Object.prototype.hasOwnProperty.call(keep, names[i])) delete g[names[i]];
  }
})(this);
)JS";

}  // namespace vek::vek_proxy::pac
