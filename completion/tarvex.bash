# bash completion for tarvex: the options after "-", file names for the
# masks (and for the pattern word, which may be any text).
_tarvex() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    case $cur in
    -x* | -p*) return ;; # a hex string or a pattern expression: free text
    -j*) # the number of search workers
        COMPREPLY=($(compgen -W '-j1 -j2 -j4 -j8 -j16' -- "$cur"))
        ;;
    -*)
        COMPREPLY=($(compgen -W '-e -s -f -i -r -b -0 -1f -1 -a -n -t -v -h -x -p -j --
            --help --version' -- "$cur"))
        ;;
    *)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        ;;
    esac
}
complete -F _tarvex tarvex
