#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Norvex need.
# Idempotent: packages already present are left alone. Uses sudo when not root.
set -euo pipefail

mode="${1:-build}"   # build | test | cluster (test, and a Slurm cluster on this machine)

packages=(
  build-essential cmake pkg-config ninja-build
  libmupdf-dev libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev libjpeg-dev
  libfreetype-dev libharfbuzz-dev zlib1g-dev
  libpoppler-cpp-dev libcpp-httplib-dev nlohmann-json3-dev libpcre2-dev libicu-dev
  libzip-dev libdeflate-dev libgoogle-perftools-dev libxlsxwriter-dev libcairo2-dev libpango1.0-dev
  fonts-urw-base35 fonts-dejavu-core fonts-droid-fallback fonts-lohit-deva
  libsqlite3-dev libfmt-dev libssl-dev
  # OCR of scanned pages: the engine, orientation, and the languages the
  # rules can name.
  libtesseract-dev libleptonica-dev tesseract-ocr-eng tesseract-ocr-osd
  tesseract-ocr-deu tesseract-ocr-fra tesseract-ocr-spa tesseract-ocr-ita tesseract-ocr-nld
  tesseract-ocr-por tesseract-ocr-pol tesseract-ocr-swe tesseract-ocr-hin
)
if [[ "$mode" == "test" || "$mode" == "cluster" ]]; then
  packages+=(
    libgtest-dev clang libclang-rt-14-dev clang-format
    python3 python3-pytest
    poppler-utils mupdf-tools sqlite3 zip unzip
    img2pdf python3-pil ocrmypdf
    chromium nodejs npm
  )
fi
# deploy/slurm/local_cluster.sh: slurmctld, slurmd and munge on this machine.
if [[ "$mode" == "cluster" ]]; then
  packages+=(slurm-wlm slurmctld slurmd slurm-client munge iproute2 util-linux)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# nodejs/npm may come from outside Debian on some machines: a working node counts.
if [[ "$mode" != "build" ]] && command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if (( ${#missing[@]} == 0 )); then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

sudo_cmd=()
if [[ "$(id -u)" != 0 ]]; then sudo_cmd=(sudo); fi
echo "install-deps: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
