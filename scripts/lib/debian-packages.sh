# Sourced by the scripts that need Debian packages.
#
# ensure_debian_packages PKG...: installs those of the packages that are not
# installed yet (with sudo when not root), and does nothing when all are.
ensure_debian_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

# fetch_debian_source PACKAGE VERSION STATE DEST: unpacks Debian's source
# package PACKAGE at VERSION, with Debian's patches applied, into DEST.
# apt fetches it, so every file is checked against the archive's signed
# index. It runs on a private configuration kept in STATE: a deb-src entry
# for each archive the system already installs from (tried one at a time,
# since a mirror may lack a pool), so the system's own configuration is
# never touched.
fetch_debian_source() {
  local package=$1 version=$2 state=$3 dest=$4
  ensure_debian_packages dpkg-dev
  rm -rf "$state/download" "$dest"
  mkdir -p "$state/lists/partial" "$state/parts" "$state/download"
  : >"$state/apt.log"
  local options=(-o "Dir::Etc::SourceList=$PWD/$state/sources.list" -o "Dir::Etc::SourceParts=$PWD/$state/parts"
    -o "Dir::State::Lists=$PWD/$state/lists" -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
    -o "APT::Sandbox::User=$(id -un)")
  local entry fetched=""
  while read -r entry; do
    echo "$entry" >"$state/sources.list"
    if apt-get "${options[@]}" update >>"$state/apt.log" 2>&1 &&
        (cd "$state/download" && apt-get "${options[@]}" source --download-only "$package=$version") \
          >>"$state/apt.log" 2>&1; then
      fetched=yes
      break
    fi
  done < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' |
             sort -u | sed 's/^/deb-src /')
  if [ -z "$fetched" ]; then
    cat "$state/apt.log" >&2
    echo "no archive offers the source of $package $version" >&2
    return 1
  fi
  dpkg-source --no-copy -x "$state/download/${package}_${version#*:}.dsc" "$dest" >>"$state/apt.log" 2>&1 ||
    { cat "$state/apt.log" >&2; return 1; }
  rm -rf "$state/download"
}
