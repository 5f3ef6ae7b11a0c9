// The flag pictures of the language list's regions: SVG files of the flag-icons package (MIT),
// bundled with the interface by the web build, so nothing is fetched at run time and no emoji font
// is needed to draw them.
import AL from "flag-icons/flags/4x3/al.svg";
import AM from "flag-icons/flags/4x3/am.svg";
import AZ from "flag-icons/flags/4x3/az.svg";
import BA from "flag-icons/flags/4x3/ba.svg";
import BD from "flag-icons/flags/4x3/bd.svg";
import BG from "flag-icons/flags/4x3/bg.svg";
import BY from "flag-icons/flags/4x3/by.svg";
import CN from "flag-icons/flags/4x3/cn.svg";
import CZ from "flag-icons/flags/4x3/cz.svg";
import DE from "flag-icons/flags/4x3/de.svg";
import DK from "flag-icons/flags/4x3/dk.svg";
import EE from "flag-icons/flags/4x3/ee.svg";
import ES from "flag-icons/flags/4x3/es.svg";
import ET from "flag-icons/flags/4x3/et.svg";
import FI from "flag-icons/flags/4x3/fi.svg";
import FR from "flag-icons/flags/4x3/fr.svg";
import GB from "flag-icons/flags/4x3/gb.svg";
import GE from "flag-icons/flags/4x3/ge.svg";
import GR from "flag-icons/flags/4x3/gr.svg";
import HR from "flag-icons/flags/4x3/hr.svg";
import HU from "flag-icons/flags/4x3/hu.svg";
import ID from "flag-icons/flags/4x3/id.svg";
import IL from "flag-icons/flags/4x3/il.svg";
import IN from "flag-icons/flags/4x3/in.svg";
import IR from "flag-icons/flags/4x3/ir.svg";
import IS from "flag-icons/flags/4x3/is.svg";
import IT from "flag-icons/flags/4x3/it.svg";
import JP from "flag-icons/flags/4x3/jp.svg";
import KE from "flag-icons/flags/4x3/ke.svg";
import KH from "flag-icons/flags/4x3/kh.svg";
import KR from "flag-icons/flags/4x3/kr.svg";
import KZ from "flag-icons/flags/4x3/kz.svg";
import LA from "flag-icons/flags/4x3/la.svg";
import LK from "flag-icons/flags/4x3/lk.svg";
import LT from "flag-icons/flags/4x3/lt.svg";
import LV from "flag-icons/flags/4x3/lv.svg";
import MK from "flag-icons/flags/4x3/mk.svg";
import MM from "flag-icons/flags/4x3/mm.svg";
import MN from "flag-icons/flags/4x3/mn.svg";
import MY from "flag-icons/flags/4x3/my.svg";
import NL from "flag-icons/flags/4x3/nl.svg";
import NO from "flag-icons/flags/4x3/no.svg";
import NP from "flag-icons/flags/4x3/np.svg";
import PK from "flag-icons/flags/4x3/pk.svg";
import PL from "flag-icons/flags/4x3/pl.svg";
import PT from "flag-icons/flags/4x3/pt.svg";
import RO from "flag-icons/flags/4x3/ro.svg";
import RS from "flag-icons/flags/4x3/rs.svg";
import RU from "flag-icons/flags/4x3/ru.svg";
import SA from "flag-icons/flags/4x3/sa.svg";
import SE from "flag-icons/flags/4x3/se.svg";
import SI from "flag-icons/flags/4x3/si.svg";
import SK from "flag-icons/flags/4x3/sk.svg";
import TH from "flag-icons/flags/4x3/th.svg";
import TR from "flag-icons/flags/4x3/tr.svg";
import TW from "flag-icons/flags/4x3/tw.svg";
import UA from "flag-icons/flags/4x3/ua.svg";
import US from "flag-icons/flags/4x3/us.svg";
import UZ from "flag-icons/flags/4x3/uz.svg";
import VN from "flag-icons/flags/4x3/vn.svg";
import ZA from "flag-icons/flags/4x3/za.svg";

// The web build imports a picture as its static data, the test runner as its address.
type Picture = string | { src: string };
const address = (p: Picture) => (typeof p === "string" ? p : p.src);

const PICTURES: Record<string, Picture> = {
  AL, AM, AZ, BA, BD, BG, BY, CN, CZ, DE, DK, EE, ES, ET, FI, FR, GB, GE, GR, HR, HU, ID, IL, IN,
  IR, IS, IT, JP, KE, KH, KR, KZ, LA, LK, LT, LV, MK, MM, MN, MY, NL, NO, NP, PK, PL, PT, RO, RS,
  RU, SA, SE, SI, SK, TH, TR, TW, UA, US, UZ, VN, ZA,
};

// The address of the flag picture of a two-letter region, if the interface has it.
export function flagOf(region: string): string | undefined {
  const p = PICTURES[region.toUpperCase()];
  return p === undefined ? undefined : address(p);
}
